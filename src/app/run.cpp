/*
 * Start-up is one straight pass on the calling thread: the arguments are read, the builder
 * collects its parts, a helper thread fills a job with the context, and the builder then takes
 * that context over and runs. The join between the two threads is what hands the job over.
 */
#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/dispatcher.h"
#include "app/updater_plugin.h"
#include "web_agent/web_agent.h"

namespace corvantis::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFatal = 101;

struct ContextJob {
  std::optional<platform::Context> context;
  std::string failure;
};

// An exception that left a thread's start function would terminate the process, so both handlers
// turn it into text in the job.
void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = build_context();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// Brings the running window forward for a second start; each request's
// failure is ignored.
void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
  auto labels = app.window_labels();
  if (!labels.empty()) app.bring_forward(labels.front());
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool headless = false;
  // Starts at 1 to skip the program's name; the flag also stays in the `args` handed on.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") headless = true;

  platform::Builder builder;
  builder.plugin(platform::single_instance_plugin(&on_second_instance))
      .plugin(platform::deep_link_plugin())
      .plugin(platform::opener_plugin())
      .plugin(updater_plugin())
      .plugin(platform::process_plugin());
  builder.setup([](platform::App& app) {
    web_agent::init(app);
    return Result<void>();
  });
  builder.invoke_handler(&dispatch);

  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  // pthread_create returns the error number itself, so `created` is what strerror gets.
  // std::thread offers no way to set a stack size.
  int created = pthread_create(&thread, &attributes, &build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
    return kFatal;
  }
  pthread_setname_np(thread, "context");
  // Nothing may read `job` before this join: the other thread writes it without a lock.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed fatally while it was created: %s\n",
                 job.failure.c_str());
    return kFatal;
  }

  auto status = builder.run(std::move(*job.context), headless ? platform::Mode::headless : platform::Mode::window,
                            std::move(args));
  if (!status) {
    std::fprintf(stderr, "error while running Corvantis desktop application: %s\n", status.error().c_str());
    return kFatal;
  }
  return *status;
}

}  // namespace corvantis::app
