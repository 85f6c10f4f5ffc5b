// jobs.h - indexing a bulk file with several service processes: what
// mkcoll and zelbench share. The bulk file's records are split into runs
// of about the same bytes, each run is submitted as bulk-insert work of
// its own, and the service step runs in child processes until each is
// idle; the work machinery hands each unit to one process.
#ifndef ZEL_TOOLS_JOBS_JOBS_H
#define ZEL_TOOLS_JOBS_JOBS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/api/zel.h"

namespace zeljobs {

// A record of the bulk file: its offset, and the bytes of its document
// (a file that went away, or is empty, weighs one byte).
struct Record {
  uint64_t start = 0, bytes = 0;
};

// A run of consecutive records: the offset of its first, and how many.
struct Span {
  uint32_t start = 0, count = 0;
};

// The processors this process may run on.
int MachineCores();

// `jobs` runs of consecutive records holding about the same bytes (fewer
// when there are fewer records); empty when a run's offset is past what a
// work item can name.
std::vector<Span> Split(const std::vector<Record>& records, int jobs);

// Submits the bulk file as bulk-insert work, to run in the service step:
// whole (`span` null; with `delete_file` the machinery removes the file
// once its work is installed), or a run of its records. The engine's
// result.
int Submit(ZelCollectionRec* c, const std::string& bulk, const Span* span,
           bool delete_file = false);

// A child ended by a signal: the work it held waits for a later run.
constexpr int kLost = -100;

// Runs `child(k)` for k = 0 .. jobs-1, each in a process of its own that
// ends with this one (no engine session of this process may be open),
// and waits for them all. 0 when every child returned 0; kLost when one
// was ended by a signal (said on stderr after `program`); else -1.
int RunInChildren(int jobs, const char* program, const std::function<int(int)>& child);

}  // namespace zeljobs

#endif  // ZEL_TOOLS_JOBS_JOBS_H
