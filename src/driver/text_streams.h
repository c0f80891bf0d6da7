// Where the command line's text for people goes, kept out of the sound's stream: the
// progress text and the fixed messages on one stream, the notices and the reason lines on
// another, and whether the last text on each ended a line.
#pragma once

#include <cstdio>

#include "fatal.h"

namespace tavori {

// The one place that decides the streams. `sound_descriptor` is the standard descriptor the
// sound is written to, 1 or 2, or 0 for neither. Normally the progress and the messages go
// to standard output and the notices and reasons to standard error; with the sound on
// descriptor 1 all of it goes to standard error, with the sound on descriptor 2 all of it
// to standard output. Called at the start of a run, and again once the output is known,
// before any text but the usage message.
void route_text_around_sound(int sound_descriptor);

// The progress text and the fixed messages.
std::FILE* message_stream();
// The notices and the reason lines.
std::FILE* notice_stream();

// Text written through these is followed, to know whether the last of it ended a line.
// Text written to the streams by other means (the progress, the details report) either ends
// in a line feed or is followed by a message written here.
void print_message(const char* text);
void print_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The failure's reason as one line, "tavori: SUBJECT: REASON", after standard output is
// flushed. It starts with a line feed where the last text that went to the same file, pipe
// or terminal did not end a line. Nothing for a failure without a reason.
void print_reason(const char* subject, const char* reason);
void print_reason(const run_failure& failure);

// Flushes both streams. A terminal on standard output whose last text did not end a line
// gets a line feed, so that the shell's prompt starts on a line of its own.
void finish_text();

}  // namespace tavori
