/*
 * Runs fio as a child process and takes the bandwidth out of its JSON report. For each engine in
 * turn, runFio builds the command line, waits for the child, reads the report into memory and
 * hands the text to fioBandwidth. The first engine that yields a number ends the search; if none
 * does, the outcome keeps its NaN and the note of the last engine tried.
 */
#include "bench/fio_runner.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "bench/harness.h"

namespace bench {
namespace {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory, so ":/bin" tries ./fio before /bin/fio.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

std::vector<std::string> fioArguments(const FioJob& job, const std::string& reportPath) {
  std::vector<std::string> args = {"--name=nubrel-limit",
          "--filename=" + job.path,
          std::string("--rw=") + (job.write ? "write" : "read"),
          "--bs=" + std::to_string(job.blockSize),
          "--size=" + std::to_string(job.volume),
          "--ioengine=" + job.engine,
          "--iodepth=" + std::to_string(job.inFlight),
          std::string("--direct=") + (job.direct ? "1" : "0"),
          "--invalidate=1",
          "--end_fsync=0",
          "--thread",
          "--output-format=json",
          "--output=" + reportPath};
  // By default fio reserves a written file whole (fallocate) before the job.
  if (!job.layOut) args.push_back("--fallocate=none");
  return args;
}

double fioBandwidth(const std::string& reportJson, bool write, std::string* error) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string parseError;
  std::optional<JsonValue> report = parseJson(reportJson, &parseError);
  if (!report) {
    if (error) *error = "fio report: " + parseError;
    return nan;
  }
  const JsonValue* jobs = report->member("jobs");
  if (!jobs || jobs->kind != JsonValue::Array || jobs->items.empty()) {
    if (error) *error = "fio report lists no job";
    return nan;
  }
  double sum = 0;
  for (const JsonValue& j : jobs->items) {
    const JsonValue* code = j.member("error");
    // A job without an error member counts as successful. One failed job voids the whole report
    // instead of being left out of the sum.
    if (code && code->kind == JsonValue::Number && code->number != 0) {
      if (error) *error = "fio job failed with error " + std::to_string(int(code->number));
      return nan;
    }
    const JsonValue* bw = j.path({write ? "write" : "read", "bw_bytes"});
    if (!bw || bw->kind != JsonValue::Number) {
      if (error) *error = "fio report has no bw_bytes";
      return nan;
    }
    sum += bw->number;
  }
  return sum;
}

bool fioAvailable() { return !findOnPath("fio").empty(); }

// The job is taken by value because the loop overwrites its engine on each attempt.
FioOutcome runFio(FioJob job) {
  FioOutcome outcome{std::numeric_limits<double>::quiet_NaN(), "", ""};
  const std::string fio = findOnPath("fio");
  if (fio.empty()) {
    outcome.note = "fio not installed";
    return outcome;
  }
  const std::string report = job.path + ".fio.json";
  const std::vector<std::string> engines =
      job.onlyThisEngine ? std::vector<std::string>{job.engine} : std::vector<std::string>{"io_uring", "libaio"};
  for (const std::string& engine : engines) {
    job.engine = engine;
    ChildOutput out = runChild(fio, fioArguments(job, report), {});
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    // Removed before the next attempt, so that an engine which writes no report is not judged by
    // the report of the one before it. The contents are already in text.
    removeIfPresent(report);
    std::string error;
    // The exit status comes first: after a non-zero status the report is not even parsed, and the
    // status becomes the note.
    double bw = out.status == 0 ? fioBandwidth(text.str(), job.write, &error) : NAN;
    if (out.status != 0) error = "fio exited with status " + std::to_string(out.status);
    if (!std::isnan(bw)) {
      outcome.bytesPerSecond = bw;
      outcome.engine = engine;
      outcome.note.clear();
      return outcome;
    }
    outcome.note = error;
  }
  return outcome;
}

}  // namespace bench
