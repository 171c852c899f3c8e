// The gnuplot side of kesto-plot: the data file it reads and the script that draws the
// panels. Both are plain text built from the parsed log; nothing here runs a program.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "plot_log.h"

// `text` as a gnuplot double-quoted string, quotes included, that gnuplot draws as the
// text it is, whatever it holds. Not single quotes: gnuplot 5.4 mis-reads a single-quoted
// string that starts with a doubled quote (the one for "'quoted'"), so such a title
// could not be drawn. In double quotes the quote and the backslash are escaped, and the
// backquote and '@' are written as octal escapes, which gnuplot turns back into the
// characters only after the stage where a backquoted command would run or a macro would
// expand. A line end would end the command: control characters become spaces. Bytes
// that are not UTF-8 become '?' so that an SVG stays well-formed XML.
std::string gnuplot_quote(std::string_view text);

enum class picture_format { png, svg };

struct plot_options {
  picture_format format = picture_format::png;
  int width = 1600;
  int height = 1000;
  std::string title;     // empty: "kesto evaluation: " and the log's name
  std::string log_name;  // how the log (or the logs) are named in the default title
  bool local_time = false;
  bool full = false;      // every row to gnuplot, not only what the pixel columns can show
  std::string data_path;  // where write_plot_data() put the samples
};

// The x value of every sample: seconds since 1970 on the log's time (UTC, or the local
// wall clock with local_time), or seconds from the first sample at the sample period for
// a log without times.
std::vector<double> plot_x(const plot_log& log, bool local_time);

// Several logs in one picture: the x values of each log's samples on the one time axis,
// UTC seconds (or the local wall clock) when every log has times, otherwise seconds from
// each log's own first sample.
std::vector<std::vector<double>> plot_xs(const std::vector<plot_log>& logs, bool local_time);

// How the legend names each of several logs, by what tells them apart: the parameters
// that differ from the first log's ("odor.threshold=1.2", several joined by ", "; the first
// log, and one that changed none of them, by its own values of them), else the board
// ("location 1057"), else the file's name (the path given where two share a name). The
// next part is added only while names still coincide, and a part only when every log has
// it. Escaped by the suite's one rule (quote.h).
std::vector<std::string> plot_log_names(const std::vector<plot_log>& logs);

// The curves the panels draw, each a block of its own in the data file.
enum class plot_series { rmox, r_cda, tvoc, iaq, eco2, odor };
// The series the log holds, in the order of their blocks (gnuplot's index 0, 1, ...).
std::vector<plot_series> plot_series_of(const plot_log& log);

// One block per series of plot_series_of(), blocks apart by two blank lines: a line "x y"
// per row kept (rmox and r_cda in kOhm), NaN where a value cannot be drawn, a blank line
// where a new run starts or a gap begins, so no curve joins across it. Unless opts.full,
// a curve keeps of the rows in each pixel column of its panel only the first, the lowest,
// the highest and the last (a run of rows that cannot be drawn as its first), and a step
// series every row where its level changes, with the first and last of each stretch:
// gnuplot then draws the same picture from a few rows per pixel column, however long the
// log. A log of a few hundred rows keeps every row, each marked. False when writing fails
// (errno tells why).
bool write_plot_data(std::FILE* out, const plot_log& log, const std::vector<double>& x,
                     const plot_options& opts);
// The same for several logs: each log's blocks in turn, on the one time axis.
bool write_plot_data(std::FILE* out, const std::vector<plot_log>& logs,
                     const std::vector<std::vector<double>>& xs, const plot_options& opts);

// The whole script: terminal, title block, and one panel per quantity the log holds,
// drawing to standard output.
std::string plot_script(const plot_log& log, const std::vector<double>& x,
                        const plot_options& opts);
// Several logs in one picture: one colour per log, named in the legend (plot_log_names),
// every panel drawing each log's curve; one log draws exactly as above.
std::string plot_script(const std::vector<plot_log>& logs,
                        const std::vector<std::vector<double>>& xs, const plot_options& opts);
