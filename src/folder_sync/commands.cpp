// The folder commands: each operation runs as one job of the blocking pool.
#include <exception>

#include "base/runtime.h"
#include "folder_sync/folder_sync.h"

namespace corvantis::folder_sync {

namespace {

// Turns the synchronous folder operations into jobs that report through a callback. Each command
// moves its strings into a closure, because the job may run after the command has returned. The
// helper turns the job's outcome, or an exception from it, into one Result and passes that to
// `done` on the same pool thread.
template <class T, class Job>
void on_blocking_pool(Job job, std::function<void(Result<T>)> done) {
  // spawn_blocking takes a std::function, so both `job` and `done` must be copyable.
  Runtime::instance().spawn_blocking([job = std::move(job), done = std::move(done)]() mutable {
    std::optional<Result<T>> result;
    // The reply is owed exactly once, even when the job cannot finish.
    try {
      result.emplace(job());
    } catch (const std::exception& error) {
      result.emplace(fail(std::string("The file task failed: ") + error.what()));
    }
    // Kept outside the try, so an exception from `done` itself cannot lead to a second call.
    done(std::move(*result));
  });
}

}  // namespace

void folder_sync_list(std::string root, std::string dir, std::function<void(Result<std::vector<FolderFile>>)> done) {
  on_blocking_pool<std::vector<FolderFile>>(
      [root = std::move(root), dir = std::move(dir)] { return list(root, dir); }, std::move(done));
}

void folder_sync_read(std::string root, std::string path,
                      std::function<void(Result<std::optional<std::string>>)> done) {
  on_blocking_pool<std::optional<std::string>>(
      [root = std::move(root), path = std::move(path)] { return read(root, path); }, std::move(done));
}

void folder_sync_write(std::string root, std::string path, std::string content,
                       std::function<void(Result<void>)> done) {
  on_blocking_pool<void>([root = std::move(root), path = std::move(path),
                          content = std::move(content)] { return write(root, path, content); },
                         std::move(done));
}

// A file that is already gone reaches `done` as success, not as a failure.
void folder_sync_remove(std::string root, std::string path, std::function<void(Result<void>)> done) {
  on_blocking_pool<void>([root = std::move(root), path = std::move(path)] { return remove(root, path); },
                         std::move(done));
}

}  // namespace corvantis::folder_sync
