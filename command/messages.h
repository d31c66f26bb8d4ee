// The texts diskpeel writes, byte for byte.
#ifndef DISKPEEL_COMMAND_MESSAGES_H_
#define DISKPEEL_COMMAND_MESSAGES_H_

#include <cstddef>
#include <cstdio>

namespace diskpeel {

constexpr char kProgramName[] = "diskpeel";

// On standard error when the number of arguments is not exactly one.
constexpr char kUsageMessage[] = "Usage: diskpeel [d88file]\n";

// On standard error when the image file cannot be opened: "the file cannot be
// opened." in Japanese, as Shift_JIS (code page 932) bytes, never converted.
constexpr char kOpenFailureMessage[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x83\x49\x81\x5B\x83\x76"
    "\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1.\n";
static_assert(sizeof(kOpenFailureMessage) == 30 + 1, "30 bytes and the terminating NUL");

// On standard error after the open-failure message, naming the image and why
// it could not be opened: program, image path as shownName() shows it, the system's reason.
// When the file opened but its first header could not be read,
// kCannotReadFormat says so instead.
constexpr char kCannotOpenFormat[] = "%s: cannot open %s: %s\n";

// On standard output after each output file has been written; %s is its name.
constexpr char kCreatedFormat[] = "%s is created.\n";

// On standard error, after the open-failure message, when the image is a
// stream that cannot seek (a pipe) and is too long to hold in memory (256
// MiB): program, image path as shownName() shows it. It takes the same
// arguments as kCannotOpenFormat, and has no use for the last.
constexpr char kStreamTooLongFormat[] =
    "%s: %s: a piped image over 256 MiB is not read; save it to a file first\n";

// On standard error when an output name is the image itself (or a link to
// it), before anything is written: program, output name.
constexpr char kOutputIsImageFormat[] = "%s: %s is the image being read; nothing was written\n";

// On standard error when an output file cannot be created, or cannot be
// written or closed in full: program, file name, the system's reason.
constexpr char kCannotCreateFormat[] = "%s: cannot create %s: %s\n";
constexpr char kCannotWriteFormat[] = "%s: cannot write %s: %s\n";

// On standard error after one of the two above, or when a signal ends the
// run, when the temporary file of the output being made cannot be removed
// either: this, its name, ": ", the system's reason and a line end. A signal
// handler writes it too, so it is not a format.
constexpr char kCannotRemoveStart[] = "diskpeel: cannot remove ";

// On standard error when the current folder cannot be flushed to the disk
// after outputs were put in place: program, the system's reason.
constexpr char kCannotFlushFolderFormat[] = "%s: cannot flush the current folder: %s\n";

// On standard error, as a warning, when the current folder cannot be read
// (it lets files be made but not listed) and the system has no other way
// to flush the renames of the outputs in it.
constexpr char kFolderNotFlushedMessage[] =
    "diskpeel: warning: the current folder cannot be read, so its new names were not flushed "
    "to the disk\n";

// On standard error when memory runs out: the run stops there.
constexpr char kOutOfMemoryMessage[] = "diskpeel: out of memory\n";

// On standard error when reading the image fails for a reason other than its
// end: program, image path as shownName() shows it, the system's reason.
constexpr char kCannotReadFormat[] = "%s: cannot read %s: %s\n";

// On standard error, once, when standard output cannot be written: program,
// the system's reason.
constexpr char kCannotWriteOutputFormat[] = "%s: cannot write standard output: %s\n";

// On standard error when the image gives fewer bytes than an output holds:
// program, file name, bytes read, bytes of the output. The read stops at the
// first sector that is missing or short.
constexpr char kShortRegionFormat[] =
    "%s: warning: %s: %d of %d bytes read from the image; the rest is zeros\n";

#if defined(__GNUC__)
#define DISKPEEL_PRINTF_FORMAT(string, first) __attribute__((format(printf, string, first)))
#else
#define DISKPEEL_PRINTF_FORMAT(string, first)
#endif

// The longest name a message shows whole: longer than any path the systems
// open (4,096 bytes on Linux, 32,767 UTF-16 units on Windows, which are at
// most this many bytes when they are ASCII). A longer one is shown cut,
// ending in "...".
constexpr size_t kMaxShownName = size_t{32} * 1024;

// The most bytes a name takes in a message: each byte of the name may take
// five when it is quoted ($'\NNN', or a quote, between runs of the other kind).
constexpr size_t kMaxShownBytes = 5 * kMaxShownName + 64;

// The most bytes of one line of a message: the name and the words around it.
constexpr size_t kMaxLine = kMaxShownBytes + 512;

// `name`, a name the user gave (the image's path), as a message shows it:
// unchanged, unless it holds a character that could drive a terminal or
// mislead the reader:
// - a control character (U+0000..U+001F, DEL, U+0080..U+009F) or a byte
//   that is not UTF-8, which could retitle or clear a terminal or forge a
//   line;
// - a bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E,
//   U+2066..U+2069), which reorders what is shown;
// - a line or paragraph separator (U+2028, U+2029);
// - a character that shows as nothing (U+00AD, U+115F, U+1160, U+200B,
//   U+2060..U+2064, U+3164, U+FEFF, U+FFA0).
// Then it is quoted so that a POSIX shell reads it back as the same name:
// inside single quotes, with the bytes of each such character outside them
// as $'\NNN' (or $'\n', $'\t', $'\e'), and each ' as \'. The text is in a
// buffer of the program's own (at most kMaxShownBytes), valid until the
// next call. Allocates nothing.
const char* shownName(const char* name);

// Writes the message `format` makes with the arguments to `stream`, a
// standard stream, as one line in one write; a file name in it shows as it
// is on a Windows console too. The line is made in a buffer of the
// program's own, of kMaxLine bytes. Allocates nothing. Returns 0, or what
// went wrong (platform/platform.h).
int printMessage(std::FILE* stream, const char* format, ...) DISKPEEL_PRINTF_FORMAT(2, 3);

// Writes `text`, a constant message, to `stream` as the bytes it is, at
// once. Allocates nothing.
void printConstant(std::FILE* stream, const char* text);

// Gives standard output and standard error buffers of the program's own,
// each large enough for one line of kMaxLine bytes, so that the C library
// allocates none and every line goes in one write. Call before anything is
// written to either.
void prepareStandardStreams();

}  // namespace diskpeel

#endif  // DISKPEEL_COMMAND_MESSAGES_H_
