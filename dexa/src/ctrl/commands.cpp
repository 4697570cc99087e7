// The control server's 23 commands: who may call each of their forms (the
// table), then the commands and their replies.
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/clients.h"
#include "clients/clilist.h"
#include "data_handler/data_handler.h"
#include "data_provider/hostor_dp.h"
#include "data_provider/neigh_dp.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/cmd.h"
#include "utils/conf.h"
#include "utils/str.h"
#include "vlog.h"
#include "vstr.h"

namespace ctrl_detail {

rpcsrv_ctx g_ctx;
ctrl_dump_fn g_mdns_dump = nullptr;
ctrl_dump_fn g_upnp_dump = nullptr;

// --- Who may do what -----------------------------------------------------
//
// Every command and every form of it, with who may call it. The listener
// (listener.cpp) hands each request here; ctrl_dispatch finds its row, tells
// the request's form and lets the command's handler run only when the
// peer's user may call that form. No handler decides who may: this table is
// the one place.
//
// Who the peer is was learned when its connection was accepted (trust.cpp):
// root, dexa's own user, another local user, or nobody known (a peer on
// another machine, a socket no process held). A request without a
// connection comes from within the daemon and may do everything.

// The forms a request takes.
enum ctrl_form : uint8_t {
  FORM_PLAIN,  // the command itself: a dump answered inline, a setting, an
               // event, a request whose parameter is missing or malformed
               // (it is answered with its error and changes nothing)
  FORM_FILE,   // a file the client names: a dump or export written there,
               // an import read from it ("f")
  FORM_DATA,   // an import of data the request carries ("d", "j")
  FORM_COUNT
};

// Who may call a form.
enum ctrl_who : uint8_t {
  WHO_ANY,      // any local user (and a peer of another machine)
  WHO_TRUSTED,  // root and dexa's own user only
};

struct ctrl_cmd {
  char name[32];
  mg_rpc_handler_t handler;
  ctrl_form (*form)(mg_rpc_req *r);
  ctrl_who who[FORM_COUNT];  // by form (a form a command has not: WHO_TRUSTED)
};

void cmd_stop(mg_rpc_req *r);
void cmd_showconf(mg_rpc_req *r);
void cmd_dumpcli(mg_rpc_req *r);
void cmd_dumphost(mg_rpc_req *r);
void cmd_dumpnic(mg_rpc_req *r);
void cmd_fulldumpcli(mg_rpc_req *r);
void cmd_dumpitf(mg_rpc_req *r);
void cmd_dumpmdns(mg_rpc_req *r);
void cmd_dumpupnp(mg_rpc_req *r);
void cmd_debuglevel(mg_rpc_req *r);
void cmd_filterwan(mg_rpc_req *r);
void cmd_rescanitf(mg_rpc_req *r);
void cmd_lanset(mg_rpc_req *r);
void cmd_wanset(mg_rpc_req *r);
void cmd_export(mg_rpc_req *r);
void cmd_scan(mg_rpc_req *r);
void cmd_connect(mg_rpc_req *r);
void cmd_disconnect(mg_rpc_req *r);
void cmd_delete(mg_rpc_req *r);

ctrl_form form_plain(mg_rpc_req *) { return FORM_PLAIN; }
ctrl_form form_file(mg_rpc_req *) { return FORM_FILE; }
// A dump with a path is written to that file.
ctrl_form form_dump(mg_rpc_req *r) { return Param(r).empty() ? FORM_PLAIN : FORM_FILE; }
// An import: its kind letter, after blanks ("f" file, "d" and "j" data).
ctrl_form form_import(mg_rpc_req *r) {
  const Param p(r);
  if (p.missing()) return FORM_PLAIN;
  const char *s = p.text;
  while (*s == ' ') ++s;
  if (*s == 'f') return FORM_FILE;
  if (*s == 'd' || *s == 'j') return FORM_DATA;
  return FORM_PLAIN;
}

constexpr ctrl_who ANY = WHO_ANY;
constexpr ctrl_who TRU = WHO_TRUSTED;

// What any user may act on: the dumps answered inline, what dexa shows of
// the LAN, read only. Everything else is root's and dexa's own user's:
// - stop; debuglevel (the level decides what every user's requests log);
// - every file form (dexa writes as root, or reads a file the client names);
// - what the store holds and how it takes what it is told: connect,
//   disconnect and delete (a local user would invent, move, hide or remove
//   the devices root sees, or wipe the store and, at exit, the saved list
//   with it), the imports in every form (user agents, identification
//   findings and manual records rename and retype devices and join new MACs
//   to their hosts; dhcpimport carries leases, which are what the router
//   knows of its LAN (lan_known): whose datagram is whose, who may take
//   over mDNS names, which device a full store keeps), and scan (it has the
//   neighbour tool run for an address);
// - the run-time settings of the store's intake: filterwan, lanset, wanset
//   and rescanitf (the LAN list decides which leases the store takes, and
//   lanset and rescanitf drop every NIC).
// Leases and settings thus come from the router's own sources only: the
// keel core's table (keel_dp), the configuration and these two users.
const ctrl_cmd ctrl_cmd_table[] = {
    //  name            handler          form of a request  plain file data
    {"stop",         cmd_stop,         form_plain,  {TRU, TRU, TRU}},
    {"showconf",     cmd_showconf,     form_dump,   {ANY, TRU, TRU}},
    {"dumpcli",      cmd_dumpcli,      form_dump,   {ANY, TRU, TRU}},
    {"dumphost",     cmd_dumphost,     form_dump,   {ANY, TRU, TRU}},
    {"dumpnic",      cmd_dumpnic,      form_dump,   {ANY, TRU, TRU}},
    {"fulldumpcli",  cmd_fulldumpcli,  form_dump,   {ANY, TRU, TRU}},
    {"dumpitf",      cmd_dumpitf,      form_dump,   {ANY, TRU, TRU}},
    {"dumpmdns",     cmd_dumpmdns,     form_dump,   {ANY, TRU, TRU}},
    {"dumpupnp",     cmd_dumpupnp,     form_dump,   {ANY, TRU, TRU}},
    {"debuglevel",   cmd_debuglevel,   form_plain,  {TRU, TRU, TRU}},
    {"filterwan",    cmd_filterwan,    form_plain,  {TRU, TRU, TRU}},
    {"rescanitf",    cmd_rescanitf,    form_plain,  {TRU, TRU, TRU}},
    {"lanset",       cmd_lanset,       form_plain,  {TRU, TRU, TRU}},
    {"wanset",       cmd_wanset,       form_plain,  {TRU, TRU, TRU}},
    {"uaimport",     cmd_uaimport,     form_import, {TRU, TRU, TRU}},
    {"hostorimport", cmd_hostorimport, form_import, {TRU, TRU, TRU}},
    {"dhcpimport",   cmd_dhcpimport,   form_import, {TRU, TRU, TRU}},
    {"mnlimport",    cmd_mnlimport,    form_import, {TRU, TRU, TRU}},
    {"export",       cmd_export,       form_file,   {TRU, TRU, TRU}},
    {"scan",         cmd_scan,         form_plain,  {TRU, TRU, TRU}},
    {"connect",      cmd_connect,      form_plain,  {TRU, TRU, TRU}},
    {"disconnect",   cmd_disconnect,   form_plain,  {TRU, TRU, TRU}},
    {"delete",       cmd_delete,       form_plain,  {TRU, TRU, TRU}},
};

// Runs the request's command when its peer may call the request's form,
// else answers the refusal.
void ctrl_dispatch(mg_rpc_req *r) {
  const auto *cmd = r->rpc != nullptr ? static_cast<const ctrl_cmd *>(r->rpc->fn_data) : nullptr;
  if (cmd == nullptr) return;
  // (The form is read from the request only where it matters.)
  const bool one_rule = cmd->who[FORM_PLAIN] == cmd->who[FORM_FILE] &&
                        cmd->who[FORM_FILE] == cmd->who[FORM_DATA];
  if ((one_rule ? cmd->who[FORM_PLAIN] : cmd->who[cmd->form(r)]) == WHO_TRUSTED) {
    int32_t uid = -1;
    if (!caller_trusted(r, &uid)) {
      REQ_LOG(vlog_warn, "Refused %s from uid %d: only root or dexa's user may\n", cmd->name,
              static_cast<int>(uid));
      reply_err(r, MG_RPC_INTERNAL_ERROR,
                fmt("Permission denied: %s is taken only from root or dexa's user", cmd->name));
      return;
    }
  }
  cmd->handler(r);
}


std::string fmt(const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), f, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// The length of the valid UTF-8 sequence at p (at most left bytes), or 0
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8_seq_len(const unsigned char *p, size_t left) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t n;
  unsigned long cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07u;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// The text with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD: names reach the store from devices as any bytes, and
// a reply is JSON text, which is UTF-8.
std::string utf8_clean(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_seq_len(p + i, text.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// The text as one JSON string value (quoted and escaped by cJSON, valid
// UTF-8), or an empty string when it cannot be made.
std::string json_string(const std::string &text) {
  JsonPtr s(cJSON_CreateString(utf8_clean(text).c_str()), cJSON_Delete);
  if (!s) return std::string();
  char *printed = cJSON_PrintUnformatted(s.get());
  if (printed == nullptr) return std::string();
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

void reply_ok(mg_rpc_req *r, const std::string &text) {
  const std::string v = json_string(text);
  if (v.empty()) {
    mg_rpc_err(r, MG_RPC_INTERNAL_ERROR, "\"Out of memory\"");
    return;
  }
  mg_rpc_ok(r, "%s", v.c_str());
}

void reply_err(mg_rpc_req *r, int code, const std::string &text) {
  const std::string v = json_string(text);
  if (v.empty()) {
    mg_rpc_err(r, code, "\"Out of memory\"");
    return;
  }
  mg_rpc_err(r, code, "%s", v.c_str());
}

// --- Dumps --------------------------------------------------------------

using DumpFn = void (*)(FILE *out);

void dump_conf(FILE *out) { config_dump(out); }
void dump_cli(FILE *out) { clients_data_print(out, CLI_DUMP_VIEW); }
void dump_host(FILE *out) { clients_data_dump(CLI_TARGET_HOSTS, out); }
void dump_nic(FILE *out) { clients_data_dump(CLI_TARGET_NICS, out); }
void dump_full(FILE *out) { clients_data_print(out, CLI_DUMP_FULL); }
void dump_itf(FILE *out) { itf_list_dump(out); }
void dump_mdns(FILE *out) {
  if (g_mdns_dump != nullptr) g_mdns_dump(out);
}
void dump_upnp(FILE *out) {
  if (g_upnp_dump != nullptr) g_upnp_dump(out);
}

void _ctrl_dump(mg_rpc_req *r, DumpFn fn) {
  Param p(r);
  const bool to_file = !p.empty();
  if (to_file && ctrl_path_allowed(p.text) != 0) {
    REQ_LOG(vlog_warn, "Path not allowed: %s\n", p.text);
    reply_err(r, MG_RPC_INVALID_PARAMS, fmt("Path not allowed: %s", p.text));
    return;
  }
  char *buf = nullptr;
  size_t len = 0;
  FILE *m = open_memstream(&buf, &len);
  if (m == nullptr) {
    REQ_LOG(vlog_err, "Failed to open memory stream for dumping data\n");
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to open memory stream for dumping data");
    return;
  }
  fn(m);
  fclose(m);
  std::unique_ptr<char, void (*)(void *)> text(buf, free);
  if (to_file) {
    // Written to a temporary file renamed over the path: a reader never
    // sees part of a dump, and a link at the path (a hard link to a file
    // elsewhere included) is replaced, never written through. The folder
    // is reached without following links.
    if (write_in_roots(p.text, buf != nullptr ? buf : "", buf != nullptr ? len : 0, false) != 0) {
      REQ_LOG(vlog_warn, "Fail to open file %s\n\n", p.text);
      reply_err(r, MG_RPC_INTERNAL_ERROR, fmt("Failed to open file %s", p.text));
      return;
    }
    reply_ok(r, fmt("Dump to file %s done", p.text));
    return;
  }
  if (len > CTRL_DUMP_MAX) {
    reply_err(r, MG_RPC_INTERNAL_ERROR,
              fmt("Dumped data %d bytes exceeds maximum size %d bytes, please use -f "
                  "<filepath> dumping data to file",
                  static_cast<int>(len), static_cast<int>(CTRL_DUMP_MAX)));
    return;
  }
  const std::string v = json_string(std::string(buf ? buf : "", len));
  if (v.empty()) {
    REQ_LOG(vlog_warn, "Failed to convert dumped data to JSON string\n");
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to convert dumped data to JSON string");
    return;
  }
  mg_rpc_ok(r, "%s", v.c_str());
}

void cmd_showconf(mg_rpc_req *r) { _ctrl_dump(r, dump_conf); }
void cmd_dumpcli(mg_rpc_req *r) { _ctrl_dump(r, dump_cli); }
void cmd_dumphost(mg_rpc_req *r) { _ctrl_dump(r, dump_host); }
void cmd_dumpnic(mg_rpc_req *r) { _ctrl_dump(r, dump_nic); }
void cmd_fulldumpcli(mg_rpc_req *r) { _ctrl_dump(r, dump_full); }
void cmd_dumpitf(mg_rpc_req *r) { _ctrl_dump(r, dump_itf); }
void cmd_dumpmdns(mg_rpc_req *r) { _ctrl_dump(r, dump_mdns); }
void cmd_dumpupnp(mg_rpc_req *r) { _ctrl_dump(r, dump_upnp); }

// --- Settings -----------------------------------------------------------

void cmd_stop(mg_rpc_req *r) {
  rpcsrv_trigger_termination(&g_ctx);
  mg_rpc_ok(r, "null");
}

void cmd_debuglevel(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Failed to get debuglevel parameter");
    return;
  }
  int level = -1;
  if (v_atoi_strict(p.text, &level) != 0 || level < DEXA_LOG_LEVEL_MIN ||
      level > DEXA_LOG_LEVEL_MAX) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid debuglevel");
    return;
  }
  if (set_debuglevel(level) != 0) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Failed to set debuglevel");
    return;
  }
  reply_ok(r, fmt("Success set debuglevel to %d", level));
}

void cmd_filterwan(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid filter_wan state parameter");
    return;
  }
  int state = -1;
  if (v_atoi_strict(p.text, &state) != 0 || (state != 0 && state != 1)) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid filter_wan state");
    return;
  }
  if (config_set_filter_wan(state) != 0) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Failed to set filter_wan");
    return;
  }
  reply_ok(r, fmt("Success set filter_wan to %d", state));
}

void cmd_rescanitf(mg_rpc_req *r) {
  if (itf_list_rescan() != 0) {
    REQ_LOG(vlog_err, "Failed to resync interfaces\n");
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to resync interfaces");
    return;
  }
  clients_clear_nics();
  reply_ok(r, "Success resync interfaces");
}

// The comma-separated tokens of text, each trimmed, handed to fn (empty
// ones too).
template <typename Fn>
void each_token(const char *text, Fn fn) {
  const char *p = text;
  for (;;) {
    const char *comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    fn(p, len, comma != nullptr);
    if (comma == nullptr) break;
    p = comma + 1;
  }
}

// The entries a LAN list text gives, counted as the interface list takes
// them: address[/prefix] tokens of an IPv4 or IPv6 address.
size_t lan_entries(const char *text) {
  size_t n = 0;
  each_token(text, [&](const char *p, size_t len, bool) {
    if (len == 0 || len >= 64) return;
    char tok[64];
    if (str_trim_copy(tok, sizeof tok, p, len) == nullptr || tok[0] == '\0') return;
    char *slash = strchr(tok, '/');
    if (slash != nullptr) *slash = '\0';
    uint8_t addr[16];
    if (ipv4_parse(tok, addr) == 0 || ipv6_parse(tok, addr) == 0) n++;
  });
  return n;
}

// The names a WAN list text gives, counted as the configuration takes them
// (a name before a comma from 2 characters, the last from 1, blanks
// trimmed), and in *too_long those it cannot hold.
size_t wan_names(const char *text, size_t *too_long) {
  size_t n = 0;
  each_token(text, [&](const char *p, size_t len, bool more) {
    if (more ? len < 2 : len < 1) return;
    size_t b = 0, e = len;
    auto blank = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
    while (b < e && blank(p[b])) b++;
    while (e > b && blank(p[e - 1])) e--;
    if (e == b) return;
    if (e - b >= DEXA_WAN_NAME_SIZE) (*too_long)++;
    else n++;
  });
  return n;
}

void cmd_lanset(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "Invalid LAN interface parameter\n");
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid LAN interface parameter");
    return;
  }
  // The list keeps at most ITF_TEXT_MAX entries (every client observation
  // walks it): a longer one is refused whole, the list as it was, and the
  // reply says so; nothing is dropped behind a "Success".
  const size_t entries = lan_entries(p.text);
  if (entries > static_cast<size_t>(ITF_TEXT_MAX)) {
    REQ_LOG(vlog_warn, "LAN list of %zu entries refused: at most %d are taken\n", entries,
            ITF_TEXT_MAX);
    reply_err(r, MG_RPC_INVALID_PARAMS,
              fmt("LAN list of %zu entries refused: at most %d are taken", entries,
                  ITF_TEXT_MAX));
    return;
  }
  if (itf_list_set_lan(p.text, nullptr) != 0) {
    REQ_LOG(vlog_err, "Failed to set LAN interfaces to %s\n", p.text);
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to set LAN interfaces");
    return;
  }
  clients_clear_nics();
  reply_ok(r, fmt("Success set LAN interfaces to %s", p.text));
}

void cmd_wanset(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "Invalid WAN interface parameter\n");
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid WAN interface parameter");
    return;
  }
  // The configuration holds DEXA_WAN_MAX names shorter than
  // DEXA_WAN_NAME_SIZE: a list beyond that is refused whole, the names as
  // they were, and the reply says what was refused.
  size_t too_long = 0;
  const size_t names = wan_names(p.text, &too_long);
  if (too_long > 0) {
    REQ_LOG(vlog_warn, "WAN list refused: %zu names of %zu characters or more\n", too_long,
            DEXA_WAN_NAME_SIZE);
    reply_err(r, MG_RPC_INVALID_PARAMS,
              fmt("WAN list refused: %zu names of %zu characters or more", too_long,
                  DEXA_WAN_NAME_SIZE));
    return;
  }
  if (names > static_cast<size_t>(DEXA_WAN_MAX)) {
    REQ_LOG(vlog_warn, "WAN list of %zu names refused: at most %d are taken\n", names,
            DEXA_WAN_MAX);
    reply_err(r, MG_RPC_INVALID_PARAMS,
              fmt("WAN list of %zu names refused: at most %d are taken", names, DEXA_WAN_MAX));
    return;
  }
  if (config_set_wan(p.text) != 0) {
    REQ_LOG(vlog_err, "Failed to set WAN interfaces to %s\n", p.text);
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Failed to set WAN interfaces");
    return;
  }
  reply_ok(r, fmt("Success set WAN interfaces to %s", p.text));
}

// --- Export, scan, events, delete ---------------------------------------

void cmd_export(mg_rpc_req *r) {
  Param p(r);
  if (p.empty()) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid export file path");
    return;
  }
  if (ctrl_path_allowed(p.text) != 0) {
    REQ_LOG(vlog_warn, "Path not allowed: %s\n", p.text);
    reply_err(r, MG_RPC_INVALID_PARAMS, fmt("Path not allowed: %s", p.text));
    return;
  }
  // As clilist_export, with the folders reached without following links.
  JsonPtr obj(clients_data_export(), cJSON_Delete);
  char *text = obj ? cJSON_PrintUnformatted(obj.get()) : nullptr;
  const int rc = text != nullptr ? write_in_roots(p.text, text, strlen(text), true) : -1;
  cJSON_free(text);
  if (rc == -2) {
    const std::string path(p.text);
    REQ_LOG(vlog_warn, "Fail to create directory %s for export file, end\n",
              path.substr(0, path.rfind('/')).c_str());
  }
  if (rc != 0) {
    reply_err(r, MG_RPC_INTERNAL_ERROR, fmt("Failed to open file %s", p.text));
    return;
  }
  reply_ok(r, fmt("Dump to file %s done", p.text));
}

void cmd_scan(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "Invalid argument for scan command\n");
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid argument for scan command");
    return;
  }
  if (hostordp_check_ip(p.text) != 0) {
    REQ_LOG(vlog_err, "Failed to perform scan with argument: %s\n", p.text);
    reply_err(r, MG_RPC_INTERNAL_ERROR, fmt("Failed to perform scan on IP: %s", p.text));
    return;
  }
  // The scan has the neighbour tool asked about the address, so that the
  // next observation of it finds its MAC: by the look-up worker, never on
  // the listener (a run lasts up to the tool's limit, and every client
  // waits while the listener does). A user with its share of look-ups
  // under way is told so; nothing is started.
  int32_t uid = -1;
  caller_trusted(r, &uid);
  const int family = ipv4_str_valid(p.text) ? 4 : 6;
  if (r->req_data != nullptr) {
    if (!lookup_scan(uid, family, p.text)) {
      reply_err(r, MG_RPC_INTERNAL_ERROR,
                fmt("Scan of %s not initiated: look-ups under way, try again later", p.text));
      return;
    }
  } else {
    char mac[18];
    neighdp_refresh_addr_str(family, p.text, mac);
  }
  reply_ok(r, fmt("Scan initiated with argument: %s", p.text));
}

constexpr size_t TOKEN_MAX = 40;

std::vector<std::string> split_tokens(const char *text) {
  std::vector<std::string> out;
  const char *p = text;
  for (;;) {
    const char *comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (len < TOKEN_MAX) out.emplace_back(p, len);
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return out;
}

void event_reply(mg_rpc_req *r, int id, const char *param, int rc) {
  if (rc != 0) {
    REQ_LOG(vlog_err, "Failed to trigger event %d with error code: %d\n", id, rc);
    reply_err(r, MG_RPC_INTERNAL_ERROR,
              fmt("Failed to trigger event %d with error code: %d", id, rc));
    return;
  }
  reply_ok(r, fmt("Event %d triggered for %s successfully", id, param));
}

// The reply of an event whose record waits for the look-up worker.
class EventReply : public ImportWork {
 public:
  EventReply(int id, const char *param) : id_(id), param_(param) {}
  bool step(size_t) override { return true; }
  bool more_than(size_t) const override { return false; }
  int result() const override { return 0; }
  void reply(mg_rpc_req *r, int, int, int rc) override { event_reply(r, id_, param_.c_str(), rc); }

 private:
  int id_;
  std::string param_;
};

void _ctrl_nic_event(mg_rpc_req *r, int id, const char *missing_msg) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "%s\n", missing_msg);
    reply_err(r, MG_RPC_INVALID_PARAMS, missing_msg);
    return;
  }
  if (p.empty()) {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Trigger nic event with no arguments!");
    return;
  }
  std::string mac, ip, ip6;
  for (const std::string &t : split_tokens(p.text)) {
    if (mac.empty() && mac_str_valid(t.c_str())) mac = t;
    else if (ip.empty() && ipv4_str_valid(t.c_str())) ip = t;
    else if (ip6.empty() && ipv6_str_valid(t.c_str())) ip6 = t;
  }
  nic_event ev{};
  ev.lt = static_cast<int64_t>(time(nullptr));
  ev.mac = mac.empty() ? nullptr : mac.c_str();
  ev.ip = ip.empty() ? nullptr : ip.c_str();
  ev.ip6 = ip6.empty() ? nullptr : ip6.c_str();
  int deleted = 0;
  const int rc = nic_event_handle(id, &ev, &deleted);
  const ListenerTurn *turn = listener_turn();
  if (rc == 0 && turn != nullptr && r->req_data != nullptr &&
      turn->batch->outstanding.load() > 0) {
    // The record waits for its MAC on the look-up worker: answered when
    // the store has taken it (or not).
    wait_for_lookups(r, WorkPtr(new EventReply(id, p.text)));
    return;
  }
  event_reply(r, id, p.text, rc);
}

void cmd_connect(mg_rpc_req *r) {
  _ctrl_nic_event(r, NIC_EVENT_CONNECT, "Invalid data for connect command");
}
void cmd_disconnect(mg_rpc_req *r) {
  _ctrl_nic_event(r, NIC_EVENT_DISCONNECT, "Invalid data for disconnect command");
}

void cmd_delete(mg_rpc_req *r) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "Invalid argument for delete command\n");
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid argument for delete command");
    return;
  }
  if (strcasecmp(p.text, "all") == 0) {
    if (clilist_clear() != 0) {
      REQ_LOG(vlog_err, "Failed to delete host with data: %s\n", p.text);
      reply_err(r, MG_RPC_INTERNAL_ERROR, fmt("Failed to delete host with data: %s", p.text));
      return;
    }
    reply_ok(r, fmt("Successfully deleted host with data: %s", p.text));
    return;
  }
  std::string mac, ip, ip6;
  int host_id = 0;
  for (const std::string &t : split_tokens(p.text)) {
    const char *s = t.c_str();
    if (mac.empty() && mac_str_valid(s)) {
      mac = t;
    } else if (ip.empty() && ipv4_str_valid(s)) {
      ip = t;
    } else if (ip6.empty() && ipv6_str_valid(s)) {
      ip6 = t;
    } else if (host_id == 0) {
      // Exactly the decimal form of a positive number: 12, not 012 or 12a.
      int v = 0;
      if (!t.empty() && t[0] >= '1' && t[0] <= '9' &&
          t.find_first_not_of("0123456789") == std::string::npos &&
          v_atoi_strict(s, &v) == 0 && v > 0)
        host_id = v;
    }
  }
  if (host_id > 0) clilist_delete_host(host_id);
  if (!mac.empty() || !ip.empty() || !ip6.empty())
    clilist_delete_nics(mac.c_str(), ip.c_str(), ip6.c_str());
  reply_ok(r, fmt("Successfully deleted host with data: %s", p.text));
}

}  // namespace ctrl_detail

using namespace ctrl_detail;

void ctrl_set_mdns_dump(ctrl_dump_fn fn) { g_mdns_dump = fn; }
void ctrl_set_upnp_dump(ctrl_dump_fn fn) { g_upnp_dump = fn; }

int ctrl_register_commands(rpcsrv_ctx *ctx) {
  for (const ctrl_cmd &cmd : ctrl_cmd_table) {
    if (rpcsrv_handler_register(ctx, cmd.name, ctrl_dispatch,
                                const_cast<ctrl_cmd *>(&cmd)) != 0) {
      vlog_err("Failed to register command handler for %s\n", cmd.name);
      return -1;
    }
  }
  return 0;
}

namespace {

uint32_t seconds_to_ms(int32_t s) {
  const int64_t ms = static_cast<int64_t>(s) * 1000;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms < 0 ? 0 : ms);
}

}  // namespace

int ctrl_init() {
  const dexa_config *c = config_get();
  if (rpcsrv_init(&g_ctx, c->ctl_addr, static_cast<int>(c->ctl_port)) != 0) {
    vlog_err("Failed to initialize RPC server context\n");
    return -1;
  }
  g_ctx.limits.max_conns = c->ctl_max_conns;
  g_ctx.limits.request_ms = seconds_to_ms(c->ctl_request_timeout);
  g_ctx.limits.idle_ms = seconds_to_ms(c->ctl_idle_timeout);
  if (ctrl_register_commands(&g_ctx) != 0) {
    rpcsrv_destroy(&g_ctx);
    return -1;
  }
  return rpcsrv_start(&g_ctx);
}

int ctrl_wait() { return rpcsrv_wait_termination(&g_ctx); }

void ctrl_stop() {
  rpcsrv_trigger_termination(&g_ctx);
  rpcsrv_wait_termination(&g_ctx);
  ctrl_lookups_stop();
}

void ctrl_destroy() {
  rpcsrv_destroy(&g_ctx);
  ctrl_lookups_stop();
}
