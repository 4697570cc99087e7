// JSON-RPC on top of the event manager: the method list, request
// processing, replies built with cJSON, and framing of a byte stream into
// whole JSON values.
#include "vmg.h"
#include "internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <sys/types.h>

namespace {

// The deepest nesting of braces and brackets that scan_value accepts.
const uint32_t kMaxDepth = 500;
static_assert(kMaxDepth <= sizeof(((struct mg_rpc_scan *)nullptr)->stack) * 8,
              "the bracket stack holds one bit per level");

// Returns true for an empty range too; only the four JSON white space characters count.
bool only_space(const char *p, const char *end) {
  for (; p < end; p++)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// Parses exactly one JSON value from the frame (white space around allowed).
vt::CJsonPtr parse_frame(struct mg_str frame) {
  // A null or empty frame never parses.
  if (!frame.ptr || frame.len == 0) return nullptr;
  const char *end = nullptr;
  cJSON *j = cJSON_ParseWithLengthOpts(frame.ptr, frame.len, &end, 0);
  if (!j) return nullptr;
  vt::CJsonPtr owned(j);
  // Trailing non-space text rejects the frame, so "{} {}" or "1x" is not one value; returning here
  // also frees the parsed tree through owned.
  if (!end || !only_space(end, frame.ptr + frame.len)) return nullptr;
  return owned;
}

void append_json_escaped(std::string &out, const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (ch < 0x20) {
          char u[8];
          snprintf(u, sizeof u, "\\u%04x", ch);
          out += u;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Formats one conversion (spec holds it whole, '*' already resolved) with
// the next value of ap, chosen by its length modifier and conversion.
bool format_one(std::string &out, const std::string &spec, const std::string &len, char conv,
                va_list *ap) {
  char small[128];
  std::string big;
  // Formats into the 128-byte stack buffer first. snprintf returns the full length even when it
  // truncates, so a longer result is formatted again into big, sized n + 1.
  auto emit = [&](auto value) -> bool {
    int n = snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < sizeof small) {
      out.append(small, static_cast<size_t>(n));
    } else {
      big.assign(static_cast<size_t>(n) + 1, '\0');
      snprintf(&big[0], big.size(), spec.c_str(), value);
      out.append(big.data(), static_cast<size_t>(n));
    }
    return true;
  };
  switch (conv) {
    case 'd':
    case 'i':
      // hh and h arguments arrive promoted to int; snprintf narrows them itself from the modifier
      // kept in spec.
      if (len == "hh" || len == "h" || len.empty()) return emit(va_arg(*ap, int));
      if (len == "l") return emit(va_arg(*ap, long));
      if (len == "ll" || len == "q") return emit(va_arg(*ap, long long));
      if (len == "z") return emit(va_arg(*ap, ssize_t));
      if (len == "j") return emit(va_arg(*ap, intmax_t));
      if (len == "t") return emit(va_arg(*ap, ptrdiff_t));
      return false;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (len == "hh" || len == "h" || len.empty()) return emit(va_arg(*ap, unsigned));
      if (len == "l") return emit(va_arg(*ap, unsigned long));
      if (len == "ll" || len == "q") return emit(va_arg(*ap, unsigned long long));
      if (len == "z") return emit(va_arg(*ap, size_t));
      if (len == "j") return emit(va_arg(*ap, uintmax_t));
      if (len == "t") return emit(va_arg(*ap, ptrdiff_t));
      return false;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      // float arguments are promoted to double, so only L needs a different type.
      if (len == "L") return emit(va_arg(*ap, long double));
      return emit(va_arg(*ap, double));
    case 'c':
      if (len == "l") return emit(static_cast<wint_t>(va_arg(*ap, wint_t)));
      return emit(va_arg(*ap, int));
    case 's': {
      if (len == "l") return emit(va_arg(*ap, const wchar_t *));
      const char *s = va_arg(*ap, const char *);
      // A null %s prints (null) instead of handing a null pointer to snprintf.
      return emit(s ? s : "(null)");
    }
    case 'p':
      return emit(va_arg(*ap, void *));
    default:
      return false;
  }
}
#pragma GCC diagnostic pop

// printf with one difference: text produced by %s and %c inside a quoted
// string of the format is escaped for JSON.
bool json_vformat(std::string &out, const char *fmt, va_list *ap, int saved_errno) {
  // in_str follows the format's own literal quotes, honouring backslash escapes; substituted text
  // never changes it.
  bool in_str = false, esc = false;
  for (const char *p = fmt; *p;) {
    if (*p != '%') {
      char ch = *p++;
      if (in_str) {
        if (esc) esc = false;
        else if (ch == '\\') esc = true;
        else if (ch == '"') in_str = false;
      } else if (ch == '"') {
        in_str = true;
      }
      out += ch;
      continue;
    }
    p++;
    // %% is copied as one percent sign.
    if (*p == '%') {
      out += '%';
      p++;
      continue;
    }
    std::string spec = "%";
    while (*p && strchr("-+ #0'", *p)) spec += *p++;
    if (*p == '*') {
      spec += std::to_string(va_arg(*ap, int));
      p++;
    } else {
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    if (*p == '.') {
      spec += *p++;
      if (*p == '*') {
        int prec = va_arg(*ap, int);
        // A negative '*' precision is written as 0.
        spec += std::to_string(prec < 0 ? 0 : prec);
        p++;
      } else {
        while (*p >= '0' && *p <= '9') spec += *p++;
      }
    }
    std::string len;
    while (*p && strchr("hlLqjzt", *p)) len += *p++;
    char conv = *p;
    // A format that ends right after %, or that asks for %n, fails the whole formatting.
    if (!conv || conv == 'n') return false;  // %n is never honoured
    p++;
    if (conv == 'm') {  // glibc's strerror(errno), as at the call
      const char *e = strerror(saved_errno);
      if (in_str)
        append_json_escaped(out, e, strlen(e));
      else
        out += e;
      continue;
    }
    spec += len;
    spec += conv;
    std::string piece;
    if (!format_one(piece, spec, len, conv, ap)) return false;
    // Only %s and %c inside a quoted part are escaped. For example, the format "%s" (quotes
    // included) with the text a"b yields "a\"b", while numbers and unquoted text go in as
    // formatted.
    if (in_str && (conv == 's' || conv == 'c'))
      append_json_escaped(out, piece.data(), piece.size());
    else
      out += piece;
  }
  return true;
}

// The value of a reply: the formatted text as JSON when it is one value,
// else the text as a string.
cJSON *reply_value(const char *fmt, va_list *ap, int saved_errno) {
  std::string text;
  // A null format or a failed formatting still yields a value: the empty string.
  if (!fmt || !json_vformat(text, fmt, ap, saved_errno)) return cJSON_CreateString("");
  const char *end = nullptr;
  cJSON *j = cJSON_ParseWithLengthOpts(text.c_str(), text.size(), &end, 0);
  // The format %d with 5 gives the text 5 and so the number 5; the text hello is not JSON and
  // becomes the string "hello".
  if (j && end && only_space(end, text.c_str() + text.size())) return j;
  cJSON_Delete(j);
  return cJSON_CreateString(text.c_str());
}

cJSON *request_id(struct mg_rpc_req *r) {
  // The frame is parsed again here. A missing frame, a non-object or an absent id gives a null id,
  // as in the error replies sent by mg_rpc_serve_max.
  vt::CJsonPtr req = parse_frame(r->frame);
  cJSON *id = req && cJSON_IsObject(req.get()) ? cJSON_GetObjectItemCaseSensitive(req.get(), "id")
                                               : nullptr;
  // Duplicated because the parsed request is freed on return.
  return id ? cJSON_Duplicate(id, 1) : cJSON_CreateNull();
}

void emit_reply(struct mg_rpc_req *r, cJSON *reply) {
  if (!reply || !r->pfn) return;
  vt::MallocPtr<char> text(cJSON_PrintUnformatted(reply));
  if (!text) return;
  // Each character of the unformatted text goes to pfn in turn. No terminating NUL is sent, and
  // text frees the printed buffer.
  for (const char *p = text.get(); *p; p++) r->pfn(*p, r->pfn_data);
}

// {"id":ID,"error":{"code":code,"message":message}}
void send_error(struct mg_rpc_req *r, int code, cJSON *message) {
  // Takes ownership of message in every case. If any allocation fails, msg and reply free
  // themselves and err is deleted by hand.
  vt::CJsonPtr msg(message);
  vt::CJsonPtr reply(cJSON_CreateObject());
  cJSON *err = cJSON_CreateObject();
  if (!reply || !err || !msg) {
    cJSON_Delete(err);
    return;
  }
  cJSON_AddItemToObject(reply.get(), "id", request_id(r));
  cJSON_AddItemToObject(reply.get(), "error", err);
  cJSON_AddNumberToObject(err, "code", code);
  cJSON_AddItemToObject(err, "message", msg.release());
  emit_reply(r, reply.get());
}

// Zeroing returns the scanner to its first state: not started, depth 0, pos 0.
void reset_scan(struct mg_rpc_scan *s) { memset(s, 0, sizeof *s); }

bool stack_is_array(const struct mg_rpc_scan *s, uint32_t level) {
  // Level n is bit n % 8 of byte n / 8, and a set bit means an array; level 10 is bit 2 of byte 1.
  return (s->stack[level / 8] >> (level % 8)) & 1u;
}

void stack_set(struct mg_rpc_scan *s, uint32_t level, bool array) {
  uint8_t bit = static_cast<uint8_t>(1u << (level % 8));
  if (array)
    s->stack[level / 8] |= bit;
  else
    s->stack[level / 8] &= static_cast<uint8_t>(~bit);
}

enum class Scan { kMore, kComplete, kMalformed };

// Advances the scanner over c->recv from s->pos. A value always starts at
// offset 0 (leading white space is removed first). On kComplete, *end is the
// length of the value.
Scan scan_value(struct mg_iobuf *in, struct mg_rpc_scan *s, size_t *end) {
  // Leading white space is removed from the buffer itself, so it never counts in *end; a NUL byte
  // stops the skip.
  if (!s->started) {
    size_t skip = 0;
    while (skip < in->len && in->buf[skip] && strchr(" \t\r\n", in->buf[skip])) skip++;
    mg_iobuf_del(in, 0, skip);
    s->pos = 0;
  }
  const unsigned char *b = in->buf;
  while (s->pos < in->len) {
    unsigned char ch = b[s->pos];
    if (!s->started) {
      s->started = 1;
      // The first byte fixes the kind of value: container, string or bare scalar.
      if (ch == '{' || ch == '[') {
        stack_set(s, 0, ch == '[');
        s->depth = 1;
      } else if (ch == '"') {
        s->in_str = 1;
      } else if (ch == '-' || (ch >= '0' && ch <= '9') || ch == 't' || ch == 'f' || ch == 'n') {
        s->scalar = 1;
      } else {
        return Scan::kMalformed;
      }
      s->pos++;
      continue;
    }
    if (s->in_str) {
      // esc makes the byte after a backslash inert, so an escaped quote does not end the string.
      if (s->esc) {
        s->esc = 0;
      } else if (ch == '\\') {
        s->esc = 1;
      } else if (ch == '"') {
        s->in_str = 0;
        if (s->depth == 0) {
          *end = s->pos + 1;
          return Scan::kComplete;
        }
      }
      s->pos++;
      continue;
    }
    if (s->scalar) {
      // A scalar runs over letters, digits, +, - and '.'. The byte that ends it is not part of the
      // value, so *end is pos, and a scalar completes only once a following byte has arrived.
      if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
          ch == '+' || ch == '-' || ch == '.') {
        s->pos++;
        continue;
      }
      *end = s->pos;
      return Scan::kComplete;
    }
    // Inside a container only quotes and brackets matter, and strings are skipped, so brackets
    // inside them are ignored.
    if (ch == '"') {
      s->in_str = 1;
    } else if (ch == '{' || ch == '[') {
      // Nesting past kMaxDepth levels is rejected, since the bit stack has no room for it.
      if (s->depth >= kMaxDepth) return Scan::kMalformed;
      stack_set(s, s->depth, ch == '[');
      s->depth++;
    } else if (ch == '}' || ch == ']') {
      // The closer must match the opener on top of the bit stack: [{] fails at ] because level 1
      // is an object.
      if (s->depth == 0 || stack_is_array(s, s->depth - 1) != (ch == ']')) return Scan::kMalformed;
      s->depth--;
      if (s->depth == 0) {
        *end = s->pos + 1;
        return Scan::kComplete;
      }
    }
    s->pos++;
  }
  // pos is kept in the scanner, so the next call resumes where this one stopped instead of
  // rescanning.
  return Scan::kMore;
}

}  // namespace

// A print callback that appends each reply byte to the iobuf given as param, such as a
// connection's send buffer.
extern "C" void mg_pfn_iobuf(char ch, void *param) {
  auto *io = static_cast<struct mg_iobuf *>(param);
  if (io) mg_iobuf_add(io, io->len, &ch, 1);
}

extern "C" int mg_rpc_add(struct mg_rpc **head, struct mg_str method, mg_rpc_handler_t fn,
                          void *fn_data) {
  if (!head || !fn || !method.ptr || method.len == 0) return -1;
  // The node and the name are allocated separately; if either fails, both are freed.
  auto *rpc = static_cast<struct mg_rpc *>(calloc(1, sizeof(struct mg_rpc)));
  char *name = static_cast<char *>(malloc(method.len + 1));
  if (!rpc || !name) {
    free(rpc);
    free(name);
    return -1;
  }
  memcpy(name, method.ptr, method.len);
  name[method.len] = '\0';
  // The name is copied, so the method string need not outlive the call; the delete functions free
  // the copy.
  rpc->method = mg_str_n(name, method.len);
  rpc->fn = fn;
  rpc->fn_data = fn_data;
  // Appended, so that methods keep their registration order.
  struct mg_rpc **pp = head;
  while (*pp) pp = &(*pp)->next;
  *pp = rpc;
  return 0;
}

extern "C" void mg_rpc_del(struct mg_rpc **head, mg_rpc_handler_t fn) {
  if (!head) return;
  for (struct mg_rpc **pp = head; *pp;) {
    struct mg_rpc *r = *pp;
    // A null fn removes every entry; otherwise each entry with that handler is removed.
    if (!fn || r->fn == fn) {
      *pp = r->next;
      free(const_cast<char *>(r->method.ptr));
      free(r);
    } else {
      pp = &r->next;
    }
  }
}

extern "C" int mg_rpc_del_method(struct mg_rpc **head, const char *name) {
  if (!head || !name) return -1;
  size_t n = strlen(name);
  for (struct mg_rpc **pp = head; *pp; pp = &(*pp)->next) {
    struct mg_rpc *r = *pp;
    // Only the first exact match, with its length checked, is removed.
    if (r->method.len == n && memcmp(r->method.ptr, name, n) == 0) {
      *pp = r->next;
      free(const_cast<char *>(r->method.ptr));
      free(r);
      return 0;
    }
  }
  return -1;
}

extern "C" void mg_rpc_process(struct mg_rpc_req *r) {
  if (!r) return;
  // rpc stays null unless a method matched, including on every error reply.
  r->rpc = nullptr;
  vt::CJsonPtr req = parse_frame(r->frame);
  if (!req) {
    send_error(r, MG_RPC_PARSE_ERROR, cJSON_CreateString("Parse error"));
    return;
  }
  const cJSON *method = cJSON_IsObject(req.get())
                            ? cJSON_GetObjectItemCaseSensitive(req.get(), "method")
                            : nullptr;
  // A request that is not an object, or whose method is missing or not a string, is an Invalid
  // Request.
  if (!cJSON_IsString(method) || !method->valuestring) {
    send_error(r, MG_RPC_INVALID_REQUEST, cJSON_CreateString("Invalid Request"));
    return;
  }
  size_t n = strlen(method->valuestring);
  // The first registered entry with this exact name wins.
  for (struct mg_rpc *m = r->head ? *r->head : nullptr; m; m = m->next) {
    if (m->method.len == n && memcmp(m->method.ptr, method->valuestring, n) == 0) {
      r->rpc = m;
      // The parsed tree is freed before the handler runs; the handler reads r->frame and replies
      // through r.
      req.reset();
      m->fn(r);
      return;
    }
  }
  send_error(r, MG_RPC_METHOD_NOT_FOUND, cJSON_CreateString("Method not found"));
}

extern "C" void mg_rpc_ok(struct mg_rpc_req *r, const char *fmt, ...) {
  // errno is captured before anything else, so %m reports the caller's error rather than one
  // raised while formatting.
  int saved_errno = errno;
  if (!r) return;
  va_list ap;
  va_start(ap, fmt);
  vt::CJsonPtr value(reply_value(fmt, &ap, saved_errno));
  va_end(ap);
  vt::CJsonPtr reply(cJSON_CreateObject());
  // On allocation failure nothing is sent, and value and reply free themselves.
  if (!reply || !value) return;
  cJSON_AddItemToObject(reply.get(), "id", request_id(r));
  cJSON_AddItemToObject(reply.get(), "result", value.release());
  emit_reply(r, reply.get());
}

extern "C" void mg_rpc_err(struct mg_rpc_req *r, int code, const char *fmt, ...) {
  int saved_errno = errno;
  if (!r) return;
  va_list ap;
  va_start(ap, fmt);
  // send_error takes ownership of value, even when it is null.
  cJSON *value = reply_value(fmt, &ap, saved_errno);
  va_end(ap);
  send_error(r, code, value);
}

extern "C" size_t mg_rpc_serve(struct mg_connection *c, struct mg_rpc **head, void *req_data) {
  // With SIZE_MAX as max, only the send backlog and the received data can stop the loop.
  return mg_rpc_serve_max(c, head, req_data, SIZE_MAX);
}

extern "C" size_t mg_rpc_serve_max(struct mg_connection *c, struct mg_rpc **head, void *req_data,
                                   size_t max) {
  if (!c) return 0;
  size_t answered = 0;
  // max caps how many replies, error replies included, one call produces.
  while (answered < max) {
    // A peer that does not read its replies gets no more of them queued.
    if (c->send.len >= MG_RPC_SEND_PAUSE) break;
    size_t end = 0;
    Scan st = scan_value(&c->recv, &c->rpc_scan, &end);
    bool overflow = false;
    if (st == Scan::kMore) {
      // An unfinished value waits for more data while the buffer is below MG_MAX_RECV_SIZE; a
      // buffer that full without one whole value is treated as malformed.
      if (c->recv.len < MG_MAX_RECV_SIZE) break;
      st = Scan::kMalformed;
      overflow = true;
    }
    struct mg_rpc_req r;
    memset(&r, 0, sizeof r);
    r.head = head;
    r.pfn = mg_pfn_iobuf;
    r.pfn_data = &c->send;
    r.req_data = req_data;
    if (st == Scan::kMalformed) {
      // With no frame, the error reply carries a null id.
      r.frame = mg_str_n(nullptr, 0);
      send_error(&r, MG_RPC_PARSE_ERROR, cJSON_CreateString("Parse error"));
      // All received data is dropped, and the scanner starts over on whatever arrives next.
      mg_iobuf_del(&c->recv, 0, c->recv.len);
      reset_scan(&c->rpc_scan);
      if (overflow) c->is_draining = 1;  // answer, then close
      answered++;
      break;
    }
    // Copy the value out: a handler may send and so touch the buffers.
    std::string frame(reinterpret_cast<const char *>(c->recv.buf), end);
    r.frame = mg_str_n(frame.data(), frame.size());
    // The scanner only matches brackets and quotes, so text such as [1,,2] passes it and is caught
    // here.
    if (!parse_frame(r.frame)) {
      // Not JSON after all: one error for what was received so far.
      r.frame = mg_str_n(nullptr, 0);
      send_error(&r, MG_RPC_PARSE_ERROR, cJSON_CreateString("Parse error"));
      mg_iobuf_del(&c->recv, 0, c->recv.len);
      reset_scan(&c->rpc_scan);
      answered++;
      break;
    }
    // Only this value's bytes are consumed; anything after it stays for the next pass.
    mg_iobuf_del(&c->recv, 0, end);
    reset_scan(&c->rpc_scan);
    mg_rpc_process(&r);
    answered++;
  }
  return answered;
}

extern "C" char *mg_json_get_str(struct mg_str json, const char *path) {
  // Paths start with $ and use .name and [index] steps. For example, $.a[1] on {"a":["x","y"]}
  // returns a strdup copy of y, which the caller frees.
  if (!path || path[0] != '$') return nullptr;
  vt::CJsonPtr root = parse_frame(json);
  if (!root) return nullptr;
  const cJSON *cur = root.get();
  const char *p = path + 1;
  while (*p && cur) {
    if (*p == '.') {
      p++;
      const char *start = p;
      while (*p && *p != '.' && *p != '[') p++;
      // An empty name, as in $..a, or a name step on a non-object gives nullptr.
      if (p == start || !cJSON_IsObject(cur)) return nullptr;
      std::string name(start, static_cast<size_t>(p - start));
      cur = cJSON_GetObjectItemCaseSensitive(cur, name.c_str());
    } else if (*p == '[') {
      p++;
      char *stop = nullptr;
      // strtoul would accept a sign or leading space, so the index must begin with a digit.
      if (*p < '0' || *p > '9') return nullptr;
      unsigned long idx = strtoul(p, &stop, 10);
      // The index must be closed by ] and fit in the int that cJSON_GetArrayItem takes.
      if (!stop || *stop != ']' || !cJSON_IsArray(cur) || idx > INT32_MAX) return nullptr;
      p = stop + 1;
      cur = cJSON_GetArrayItem(cur, static_cast<int>(idx));
    } else {
      return nullptr;
    }
  }
  // A missing item or a non-string value gives nullptr.
  if (!cur || !cJSON_IsString(cur) || !cur->valuestring) return nullptr;
  return strdup(cur->valuestring);
}
