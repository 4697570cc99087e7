// keelctl: starts and stops the acceleration framework, loads its signature
// databases and reads and sets its features; prints one JSON line per run.
#include <cstdio>

#include "keelctl.h"

int main(int argc, char **argv) {
  keelctl_ctx *ctx = &g_keelctl;
  cJSON *result = nullptr;
  int code;

  int left = keelctl_parse_global(ctx, argc, argv);
  if (ctx->version) {
    result = cJSON_CreateObject();
    code = result && cJSON_AddStringToObject(result, "v", KEELCTL_VERSION) ? KEELCTL_OK
                                                                           : KEELCTL_NO_MEMORY;
  } else if (left <= 0) {
    code = KEELCTL_BAD_ARG;
  } else {
    code = keelctl_config_find(ctx);
    if (code == KEELCTL_OK) code = keelctl_setup_env(ctx);
    if (code == KEELCTL_OK) code = keelctl_dispatch(left, argv, &result);
  }

  int status;
  if (ctx->output_flags & KEELCTL_RAW_OUTPUT)
    status = code;
  else
    status = keelctl_print_result(code, &result);

  keelctl_free(ctx);
  cJSON_Delete(result);
  return status;
}
