// The program's output: every message and every piece of progress goes to standard output
// through log_line or log_print, filtered by one run-wide verbosity (standard error when standard
// output carries data; see log_avoid_output_file).
#pragma once

// A level is the verbosity from which a message shows: 0 under -q, 1 by default, 2 from -v on.
// The same numbers name two kinds of output: messages through log_line, with the level's prefix,
// and the program's ordinary output through log_print, which has none. A banner printed at
// LEVEL_ALWAYS is no error; it only shows when errors do.
enum log_level : int {
  LEVEL_ERROR = 0,    // errors; prefix "error: "
  LEVEL_WARNING = 1,  // prefix "warning: "
  LEVEL_INFO = 2,     // what the program did (from -v on); no prefix
  LEVEL_DEBUG = 3,    // inner steps (from -vv on); one tab
  LEVEL_TRACE = 4,    // field dumps and packet traces (from -vvv on); two tabs
  // With log_print only:
  LEVEL_ALWAYS = LEVEL_ERROR,    // output that shows even under -q: banners, progress, -ci's lines, usage
  LEVEL_NORMAL = LEVEL_WARNING,  // output at the default verbosity, none under -q: summaries, notes
};

// Also starts the output afresh: no line counts as left open (see log_line), and on standard
// output.
void log_set_verbosity(int level);
int log_get_verbosity();
// Pre-scan of the arguments after the program name for -v, -vv, ... and -q.
void log_scan_verbosity(int count, char* const* args);
void log_increase_verbosity();

// When path names the very pipe, terminal or device that standard output is (-cg 400000
// /dev/stdout | xxd), the messages go to standard error from now on, so that the data arrives
// alone. A regular file is never the same: -cg writes it under another name and renames it.
void log_avoid_output_file(const char* path);

// The level's prefix, the formatted message and a newline, when level <= verbosity. When the
// text last printed by log_print left its line open (progress dots), the line is ended first.
void log_line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The formatted text alone, when level <= verbosity.
void log_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
