// Module qos: its options are parsed and listed in the help, but it has no
// actions: every run ends with 2.
#include "keelctl.h"

namespace {

struct qos_options {
  const char *lm = nullptr;
  const char *mac = nullptr;
  const char *up = nullptr;
  const char *dw = nullptr;
  const char *rate = nullptr;
};

qos_options g_qos;

}  // namespace

int mod_qos_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keeltool qos <ACTION> [ARGS]", "keeltool qos on",
                                       "keeltool qos off", "keeltool qos get", "keeltool qos set",
                                       nullptr};
  // The table holds only its terminator, so no action name can ever match.
  static const keelctl_action actions[] = {{nullptr, nullptr}};
  // The option record is reset before parsing, so values from an earlier run in the same process
  // do not carry over into this one.
  g_qos = qos_options{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "lm", &g_qos.lm, "rate limit function"),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "mac", &g_qos.mac, "mac address"),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "up", &g_qos.up, "upstream queue id"),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "dw", &g_qos.dw, "downstream queue id"),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "rate", &g_qos.rate, "queue limit rate"),
      OPT_END(),
  };
  keelctl_module_frame frame = {options, usages, "\nBrief:", "\n", actions, false, nullptr};
  keelctl_module_run(frame, argc, argv, out);
  // Whatever keelctl_module_run returns is dropped; the module answers KEELCTL_BAD_ARG after
  // parsing and help have run.
  return KEELCTL_BAD_ARG;
}
