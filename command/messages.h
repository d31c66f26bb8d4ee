// The texts diskpeel writes, byte for byte.
#ifndef DISKPEEL_COMMAND_MESSAGES_H_
#define DISKPEEL_COMMAND_MESSAGES_H_

#include <cstdio>
#include <string>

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
// stream that cannot seek (a pipe) and is too long to hold in memory:
// program, image path as shownName() shows it, the limit in MiB.
constexpr char kStreamTooLongFormat[] =
    "%s: %s: a piped image over %d MiB is not read; save it to a file first\n";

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

// `name`, a name the user gave (the image's path), as a message shows it:
// unchanged, unless it holds a control character (U+0000..U+001F, DEL,
// U+0080..U+009F) or a byte that is not UTF-8, which could drive a terminal
// or forge a line. Then it is quoted so that a POSIX shell reads it back as
// the same name: inside single quotes, with each such character or byte
// outside them as $'\NNN' (or $'\n', $'\t', $'\e'), and each ' as '\''.
std::string shownName(const char* name);

// The message `format` makes with the arguments.
std::string formatMessage(const char* format, ...) DISKPEEL_PRINTF_FORMAT(1, 2);

// Writes the message `format` makes with the arguments to `stream`, a
// standard stream; a file name in it shows as it is on a Windows console too.
void printMessage(std::FILE* stream, const char* format, ...) DISKPEEL_PRINTF_FORMAT(2, 3);

}  // namespace diskpeel

#endif  // DISKPEEL_COMMAND_MESSAGES_H_
