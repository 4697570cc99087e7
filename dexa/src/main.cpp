// dexa: keeps the list of client devices seen on the LAN and recognises
// their type, vendor, model and operating system.
//
// The process frame: configuration, the single-instance check, the hand-over
// to daemon_start, the start-up order and exit_handler, the one path by
// which the daemon ends.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "clients/clients.h"
#include "clients/clilist.h"
#include "ctrl/ctrl.h"
#include "data_handler/data_handler.h"
#include "data_provider/data_provider.h"
#include "data_provider/keel_dp.h"
#include "helper/dexdb.h"
#include "helper/ua_parser.h"
#include "itf_list.h"
#include "record.h"
#include "utils/arg.h"
#include "utils/conf.h"
#include "vdaemon.h"
#include "vlog.h"

namespace {

constexpr const char *kProcessName = "dexa";

// The id of another process called dexa, or 0.
pid_t find_other_instance() {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc"), closedir);
  if (!dir) return 0;
  const pid_t self = getpid();
  while (const struct dirent *ent = readdir(dir.get())) {
    const char *name = ent->d_name;
    if (*name == '\0' || strspn(name, "0123456789") != strlen(name) || strlen(name) > 9) continue;
    const pid_t pid = static_cast<pid_t>(atol(name));
    if (pid == self) continue;
    std::string path = std::string("/proc/") + name + "/comm";
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "re"), fclose);
    if (!f) continue;
    char comm[64];
    if (fgets(comm, sizeof comm, f.get()) == nullptr) continue;
    comm[strcspn(comm, "\r\n")] = '\0';
    if (strcmp(comm, kProcessName) == 0) return pid;
  }
  return 0;
}

// Start-up and the exit path meet here: exit_handler may be called from
// daemon_start's thread (SIGTERM, SIGINT) while the main thread is still
// starting the daemon; it waits until start-up has finished or given up, so
// that nothing is torn down while it is being built.
std::mutex g_phase_mu;
std::condition_variable g_phase_cv;
bool g_startup_over = false;
std::thread::id g_main_thread;
std::atomic<bool> g_exiting{false};
// The client-list file existed but could not be imported: the exit path
// must not save the (then empty) store over it.
bool g_clilist_import_failed = false;

void startup_over() {
  std::lock_guard<std::mutex> lock(g_phase_mu);
  g_startup_over = true;
  g_phase_cv.notify_all();
}

void remove_run_file(const char *run_dir, const char *file) {
  std::string path = std::string(run_dir) + "/" + file;
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    vlog_warn("Fail to remove %s: %s\n", path.c_str(), strerror(errno));
}

void exit_handler(int status);

[[noreturn]] void fatal(const char *message) {
  vlog_err("%s", message);
  startup_over();
  exit_handler(-1);
  _exit(-1);  // not reached: exit_handler ends the process
}

}  // namespace

namespace {

void exit_handler(int status) {
  // Runs once. A second caller (a signal while a fatal start-up step is
  // already ending the process) waits for the first to end the process.
  if (g_exiting.exchange(true)) {
    for (;;) pause();
  }
  if (std::this_thread::get_id() != g_main_thread) {
    std::unique_lock<std::mutex> lock(g_phase_mu);
    g_phase_cv.wait(lock, [] { return g_startup_over; });
  }
  vlog_info("Exit handler called\n");
  const dexa_config *c = config_get();

  if (c->keep_cli && c->clilist_file[0] != '\0') {
    if (g_clilist_import_failed)
      vlog_warn("Client list %s was not loaded, not saved over\n", c->clilist_file);
    else if (clilist_export(c->clilist_file) != 0)
      vlog_warn("Fail to save the client list to %s\n", c->clilist_file);
  }

  // First stop everything that still runs, then free what it used; no
  // command may run against what is freed below.
  ctrl_stop();
  if (!c->test_mode) {
    _unregist_keel_notifier();
    data_providers_release();
    data_handlers_release();
  }
  routine_release();

  ua_global_free();
  clients_deinit();
  adb_clear();
  adb_deinit();
  udb_clear();
  udb_deinit();
  pdb_clear();
  pdb_deinit();
  itf_list_release();

  if (c->run_dir[0] != '\0') {
    remove_run_file(c->run_dir, "dexa.pid");
    remove_run_file(c->run_dir, "dexa.sock");
  }
  if (c->record_mode) record_end();
  ctrl_destroy();
  vlog_info("Exited, code = %d\n", status);
  _exit(status);
}

// SIGHUP ends the daemon like SIGTERM, through exit_handler: the signal is
// passed on as SIGTERM, which daemon_start's handling turns into the exit
// path (kill is safe in a signal handler).
void hangup_as_term(int) { kill(getpid(), SIGTERM); }

}  // namespace

int main(int argc, char *argv[]) {
  g_main_thread = std::this_thread::get_id();
  // A peer that closes its end must not end the daemon: write errors are
  // handled where they happen.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction hup {};
  hup.sa_handler = hangup_as_term;
  sigemptyset(&hup.sa_mask);
  sigaction(SIGHUP, &hup, nullptr);
  vlog_set_prefix(kProcessName);
  if (int status = config_load(argc, argv)) return status;
  dexa_config *c = config_get();

  if (pid_t other = find_other_instance()) {
    vlog_err("Service already exists (pid: %d), exit\n", static_cast<int>(other));
    return -1;
  }

  vlog_info("Generate process information\n");
  const std::string pidfile = std::string(c->run_dir) + "/dexa.pid";
  if (daemon_start(pidfile.c_str(), exit_handler, c->daemon ? 0 : 1) != 0) {
    vlog_err("Fail to start daemon, exit\n");
    return -1;
  }
  vlog_info("Starting main service\n");

  if (c->write_log) {
    vlog_info("Open log\n");
    const std::string logfile = std::string(c->tmp_dir) + "/dexa.log";
    if (vlog_set_file(logfile.c_str(), 1048576, 5) != 0)
      vlog_warn("Fail to open log file %s: %s\n", logfile.c_str(), strerror(errno));
  }

  itf_list_init();

  // Device databases; a missing or bad file leaves its table empty.
  pdb_init();
  pdb_load();
  udb_init();
  udb_load();
  adb_init();
  adb_load();

  if (c->record_mode) {
    vlog_info("Init record\n");
    record_init();
  }

  // The client store and the saved client list; a failure here is not fatal.
  if (clients_init() != 0) vlog_warn("Fail to create the client store\n");
  if (c->clilist_file[0] != '\0' && clilist_import(c->clilist_file) != 0) {
    vlog_warn("Fail to import the client list %s\n", c->clilist_file);
    // A file that is missing is made on exit; one that is there is kept.
    g_clilist_import_failed = access(c->clilist_file, F_OK) == 0 || errno != ENOENT;
  }

  if (ua_global_init() != 0) vlog_warn("Fail to create the user-agent parser\n");

  if (routine_init() != 0) fatal("FATAL: Failed to initialize routine - exiting\n");

  if (!c->test_mode) {
    _regist_keel_notifier();
    _reset_keel_notifier_flag();
    if (data_handlers_init() != 0) fatal("FATAL: Failed to initialize data handlers - exiting\n");
    if (data_providers_init() != 0)
      fatal("FATAL: Failed to initialize data providers - exiting\n");
  }

  if (ctrl_init() != 0) fatal("FATAL: Failed to initialize control handler - exiting\n");

  startup_over();
  // The daemon runs until the command stop (or SIGTERM, SIGINT: then
  // daemon_start's thread runs exit_handler). A server that could not
  // listen ends the daemon with a failure status.
  if (ctrl_wait() != 0) {
    vlog_err("FATAL: Control server stopped - exiting\n");
    exit_handler(-1);
  }
  exit_handler(0);
}
