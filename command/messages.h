// Every line diskpeel writes, in one table, and the one maker of lines.
#ifndef DISKPEEL_COMMAND_MESSAGES_H_
#define DISKPEEL_COMMAND_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace diskpeel {

constexpr char kProgramName[] = "diskpeel";

// The lines, by what they say.
enum class Line {
  kUsage,
  kOpenFailure,
  kCannotOpen,
  kCannotRead,
  kStreamTooLong,
  kOutputIsImage,
  kShortRegion,
  kCreated,
  kCannotCreate,
  kCannotWrite,
  kCannotRemove,
  kCannotFlush,
  kNotFlushed,
  kOutOfMemory,
  kCannotWriteOutput,
};

enum class Stream { kOutput, kError };

// One line as the table gives it.
struct LineText {
  Line line;
  Stream stream;
  // The exit status of a run that writes it: 1, or 0 when the run goes on.
  int status;
  // It starts with the program's name and ": ".
  bool named;
  // Its words, byte for byte, with its fields in braces: {image}, the
  // image's name as showName() shows it; {file}, an output's or a
  // temporary file's name; {reason}, the system's words for what went
  // wrong; {read} and {size}, counts of bytes.
  const char* text;
};

// "the file cannot be opened." in Japanese, as Shift_JIS (code page 932)
// bytes, never converted.
constexpr char kShiftJisOpenFailure[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x83\x49\x81\x5B\x83\x76"
    "\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1.";
static_assert(sizeof(kShiftJisOpenFailure) == 29 + 1, "29 bytes, the line end and a NUL");

// Every line, in the order of Line.
constexpr LineText kLines[] = {
    // Not exactly one argument.
    {Line::kUsage, Stream::kError, 1, false, "Usage: diskpeel [d88file]"},
    // The image cannot be opened, or read: the first of two lines, the
    // second of which says why in words any terminal shows.
    {Line::kOpenFailure, Stream::kError, 1, false, kShiftJisOpenFailure},
    {Line::kCannotOpen, Stream::kError, 1, true, "cannot open {image}: {reason}"},
    // Opening the image, or reading it later, failed for a reason other
    // than its end.
    {Line::kCannotRead, Stream::kError, 1, true, "cannot read {image}: {reason}"},
    // A stream that cannot seek (a pipe) is too long to hold in memory.
    {Line::kStreamTooLong, Stream::kError, 1, true,
     "{image}: a piped image over 256 MiB is not read; save it to a file first"},
    // An output name is the image itself (or a link to it): nothing is
    // written.
    {Line::kOutputIsImage, Stream::kError, 1, true,
     "{file} is the image being read; nothing was written"},
    // The image gave fewer bytes than an output holds; the read stops at the
    // first sector that is missing or short.
    {Line::kShortRegion, Stream::kError, 0, true,
     "warning: {file}: {read} of {size} bytes read from the image; the rest is zeros"},
    // After each output is in place.
    {Line::kCreated, Stream::kOutput, 0, false, "{file} is created."},
    // An output cannot be created or put in place, or cannot be written,
    // flushed to the disk or closed in full.
    {Line::kCannotCreate, Stream::kError, 1, true, "cannot create {file}: {reason}"},
    {Line::kCannotWrite, Stream::kError, 1, true, "cannot write {file}: {reason}"},
    // After one of the two above, or a signal, the temporary file cannot be
    // removed either.
    {Line::kCannotRemove, Stream::kError, 1, true, "cannot remove {file}: {reason}"},
    // The current folder cannot be flushed to the disk after outputs were
    // put in place.
    {Line::kCannotFlush, Stream::kError, 1, true, "cannot flush the current folder: {reason}"},
    // The current folder cannot be read, and nothing the run holds can flush
    // its file system.
    {Line::kNotFlushed, Stream::kError, 0, true,
     "warning: the current folder cannot be read, so its new names were not flushed to the disk"},
    // Memory ran out where the run does not allocate.
    {Line::kOutOfMemory, Stream::kError, 1, true, "out of memory"},
    // Standard output cannot be written: said once.
    {Line::kCannotWriteOutput, Stream::kError, 1, true, "cannot write standard output: {reason}"},
};

// The table's row for `line`.
constexpr const LineText& lineText(Line line) { return kLines[static_cast<int>(line)]; }

// The fields of a line, as its text names them.
struct LineFields {
  const char* image = nullptr;  // {image}: the name the user gave
  const char* file = nullptr;   // {file}
  int reason = 0;               // {reason}: what went wrong (platform/platform.h)
  int32_t read = 0;             // {read}
  int32_t size = 0;             // {size}
};

// The most bytes of one line: room for a name of 32 KiB shown whole, even
// when each of its bytes is escaped (at most five bytes a byte, with the
// quotes around), and the words around it. A longer name is cut to fit.
constexpr size_t kMaxLine = 5 * size_t{32} * 1024 + 576;

// Makes `line` with `fields` into `text`, which holds `capacity` bytes:
// "diskpeel: " where it is named, its words with the fields in place, and
// a line end. When `limit` is not 0, the line takes at most `limit` bytes,
// the image's name cut to fit (showName()); it always fits `capacity`.
// Returns its length. Allocates nothing.
size_t makeLine(Line line, const LineFields& fields, size_t limit, char* text, size_t capacity);

// Makes the start of `line`, up to its first field, into `text` (at most
// `capacity` - 1 bytes and a NUL): what a signal handler completes with a
// name and a reason. Returns `text`.
const char* makeLineStart(Line line, char* text, size_t capacity);

// The lines the signal handler may write, made once, for
// platform::handleSignals().
platform::SignalLines signalLines();

// Writes the lines of a run to its two streams: each line in one write, at
// once, so that a log that takes both keeps the order of events; where a
// stream is a pipe, a FIFO or a socket that others may write to as well,
// each line within what one write keeps whole there
// (platform::wholeWriteLimit()). Allocates nothing.
class LinePrinter {
 public:
  // Lines for standard output go to `out`, the others to `err`.
  LinePrinter(std::FILE* out, std::FILE* err);

  // Writes `line` with `fields` to its stream. Returns 0, or what went
  // wrong (platform/platform.h).
  int say(Line line, const LineFields& fields = {});

 private:
  std::FILE* out_;
  std::FILE* err_;
  size_t outLimit_;
  size_t errLimit_;
};

// Gives standard output and standard error buffers of the program's own,
// each large enough for one line of kMaxLine bytes, so that the C library
// allocates none and every line goes in one write. Call before anything is
// written to either.
void prepareStandardStreams();

}  // namespace diskpeel

#endif  // DISKPEEL_COMMAND_MESSAGES_H_
