// Where the command line's text for people goes, kept out of the sound's stream: the
// progress text and the fixed messages on one stream, the notices and the reason lines on
// another, and whether the last text on each ended a line. One run owns one of these.
#pragma once

#include <cstdio>

#include "fatal.h"

namespace tavori {

class text_streams {
 public:
  // Routed as for a sound on neither standard descriptor.
  text_streams();
  // Flushes both streams, and gives standard error back its own buffering.
  ~text_streams();
  text_streams(const text_streams&) = delete;
  text_streams& operator=(const text_streams&) = delete;

  // The one place that decides the streams. `sound_descriptor` is the standard descriptor
  // the sound is written to, 1 or 2, or 0 for neither. Normally the progress and the
  // messages go to standard output and the notices and reasons to standard error; with the
  // sound on descriptor 1 all of it goes to standard error, with the sound on descriptor 2
  // all of it to standard output. Called again once the output is known, before any text
  // but the usage message.
  void route_around_sound(int sound_descriptor);

  // The progress text and the fixed messages.
  std::FILE* messages() const { return messages_; }
  // The notices and the reason lines.
  std::FILE* notices() const { return notices_; }

  // Text written through these is followed, to know whether the last of it ended a line.
  // Text written to the streams by other means (the progress, the details report) either
  // ends in a line feed or is followed by a message written here.
  void print_message(const char* text);
  void print_notice(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The failure's reason as one line, "tavori: SUBJECT: REASON", after standard output is
  // flushed. It starts with a line feed where the last text that went to the same file,
  // pipe or terminal did not end a line. Nothing for a failure without a reason.
  void print_reason(const char* subject, const char* reason);
  void print_reason(const run_failure& failure);

  // Flushes both streams. A terminal on standard output whose last text did not end a line
  // gets a line feed, so that the shell's prompt starts on a line of its own.
  void finish();

 private:
  int destination(std::FILE* stream) const;
  void write_followed(std::FILE* stream, const char* text);

  std::FILE* messages_ = stdout;
  std::FILE* notices_ = stderr;
  bool sound_on_standard_output_ = false;
  // Standard output and standard error reach the same file, pipe or terminal, as after 2>&1.
  bool shared_ = false;
  // Whether the last text that reached standard output's destination [0], and standard
  // error's [1], ended a line. Nothing written yet counts as a line ended.
  bool line_ended_[2] = {true, true};
  // Larger than stdio's own, for standard error when it carries the progress text.
  char error_buffer_[BUFSIZ];
  bool error_buffered_ = false;
};

}  // namespace tavori
