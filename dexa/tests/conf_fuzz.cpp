// The daemon's INI file comes from the file system: any file content is
// read into the configuration record, which keeps every text terminated,
// every number in its range and at most the WAN names it has room for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iniparser/iniparser.h>

#include "utils/conf.h"
#include "vlog.h"

namespace {

int quiet(const char *, ...) { return 0; }

#define TERMINATED(f) (strnlen(c->f, sizeof c->f) < sizeof c->f)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = [] {
    vlog_set_level(0);
    iniparser_set_error_callback(quiet);
    return memfd_create("dexa-ini", MFD_CLOEXEC);
  }();
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  config_set_defaults();
  config_read(path);
  const dexa_config *c = config_get();
  if (!TERMINATED(bin_dir) || !TERMINATED(run_dir) || !TERMINATED(tmp_dir) ||
      !TERMINATED(share_dir) || !TERMINATED(clilist_file) || !TERMINATED(lan) ||
      !TERMINATED(hostor_path) || !TERMINATED(keel_mac_cache_path) ||
      !TERMINATED(keel_mac_ctrl_path) || !TERMINATED(mqtt_broker_addr))
    abort();
  if (c->ctl_port < 1 || c->ctl_port > 65535 || c->debug_level < DEXA_LOG_LEVEL_MIN ||
      c->debug_level > DEXA_LOG_LEVEL_MAX || c->hostor_check_interval < 1 ||
      c->upnp_timeout < 1)
    abort();
  if (config_wan_names().size() > static_cast<size_t>(DEXA_WAN_MAX)) abort();
  for (int i = 0; i < DEXA_WAN_MAX; i++)
    if (!TERMINATED(wan[i])) abort();
  static FILE *devnull = fopen("/dev/null", "we");
  if (devnull) config_dump(devnull);
  return 0;
}
