// The Linux program's lines on standard error: one for each thing a run
// could not read as asked, so that a user can tell an image or a windir
// that was not read from an installation that holds no framework. The
// report on standard output and the exit status never change for them; a
// run that reads what it was asked writes none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace winsvc {

// `text` as it may stand in one line: each byte that is not part of
// printable UTF-8 (a control character, a C1 control, U+2028 or U+2029, a
// byte of no valid sequence) written as \xHH, so that a path with such
// bytes can still be told and never breaks the line.
std::string escapedForLine(std::string_view text);

// `text` with all such bytes left out and cut, at a character's end, to
// `limit` bytes: for text from a process that is not trusted, which says
// nothing worth escaping.
std::string sanitisedForLine(std::string_view text, std::size_t limit);

// Takes note of the file standard error is at the run's start, before the
// run opens any: a program started with it closed finds descriptor 2 reused
// by a file of its own later, which no line may be written into.
void noteStandardError();

// Writes "kestrane: " `line` "\n" to standard error with one write(2),
// whatever fails: standard error may be closed or full. Nothing is written
// when descriptor 2 is no longer the file noted at the run's start.
void writeDiagnostic(std::string_view line);

}  // namespace winsvc
