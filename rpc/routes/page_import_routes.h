#pragma once
// POST "/pages" (a multipart upload) and POST "/pages/from-paths" (paths on
// this machine, sent by the desktop shell): one new page per image file, in
// natural order of the file names, appended (or, with "replace", put in
// place of every page) as one undoable "Import pages" batch. Each file is
// decoded only to learn its size and stored unchanged as a blob, several at
// a time on the import pool. A file whose decode does not fit in the
// server's decode budget waits for room off the pool's workers, so the files
// of other imports that fit are decoded meanwhile; a request's waits for a
// worker and for room count together against the budget's wait, and past it
// the import is refused with 503.
//
// The upload is read as it arrives: each file goes to the pool as soon as
// its part ends, and the reading waits while the pool is full, so an upload
// holds a few files in memory however many it carries.
//
// Paths are read as sent (the desktop picker hands out absolute ones); only
// regular files are read. The routes sit behind the readiness guard and the
// server's Host and Origin checks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

struct PageImportOptions {
  // Worker threads of the import pool; 0: one per CPU this process may use.
  std::size_t workers = 0;
  // Files in work at once; 0: the pool's worker count.
  std::size_t max_in_flight = 0;
  // The largest file POST "/pages/from-paths" reads: the API's body limit.
  std::uint64_t max_file_bytes = std::uint64_t{1} << 30;
};

// In the order POST "/pages", POST "/pages/from-paths".
std::vector<Route> page_import_routes(std::shared_ptr<RpcState> state, PageImportOptions options = {});

}  // namespace velumi::rpc
