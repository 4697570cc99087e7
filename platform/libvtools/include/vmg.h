/*
 * The event manager: non-blocking sockets driven by one poll loop, with the
 * Mongoose-style interface, and JSON-RPC over plain TCP on top of it.
 * Everything of one manager runs on the thread that calls mg_mgr_poll.
 */
#ifndef VTOOLS_VMG_H
#define VTOOLS_VMG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A text that need not be NUL-terminated. */
struct mg_str {
  const char *ptr;
  size_t len;
};
/* s as an mg_str (len = strlen(s); NULL gives {NULL, 0}). */
struct mg_str mg_str(const char *s);
/* The first n bytes at s as an mg_str. */
struct mg_str mg_str_n(const char *s, size_t n);

/* A growable byte buffer: buf holds len bytes of size allocated; size grows
 * in steps of align (0 counts as 1). A buffer of all zeros is empty. */
struct mg_iobuf {
  unsigned char *buf;
  size_t size;
  size_t len;
  size_t align;
};
/* Empties io and allocates size bytes (0: none). 1, or 0 when out of memory. */
int mg_iobuf_init(struct mg_iobuf *io, size_t size, size_t align);
/* Sets the allocated size (rounded up to align; never below len, 0 frees).
 * 1, or 0 when out of memory (io unchanged). */
int mg_iobuf_resize(struct mg_iobuf *io, size_t size);
/* Frees the memory and zeroes buf, size and len (align is kept). */
void mg_iobuf_free(struct mg_iobuf *io);
/* Inserts len bytes of buf (NULL: zero bytes) at ofs (ofs > io->len counts as
 * io->len), growing io as needed. The new length, or 0 when out of memory or
 * the size would overflow (io unchanged). */
size_t mg_iobuf_add(struct mg_iobuf *io, size_t ofs, const void *buf, size_t len);
/* Removes up to len bytes at ofs. The new length. */
size_t mg_iobuf_del(struct mg_iobuf *io, size_t ofs, size_t len);

/* An address: IPv4 in ip[0..3] unless is_ip6; port in network byte order. */
struct mg_addr {
  uint8_t ip[16];
  uint16_t port;
  uint8_t is_ip6;
};

/* Events given to a connection's handler (ev_data in brackets). */
enum {
  MG_EV_ERROR,   /* an error; the connection will close (const char *message) */
  MG_EV_OPEN,    /* the connection was created (NULL) */
  MG_EV_POLL,    /* once per mg_mgr_poll (uint64_t *milliseconds now) */
  MG_EV_RESOLVE, /* not used */
  MG_EV_CONNECT, /* not used */
  MG_EV_ACCEPT,  /* an accepted connection is ready (NULL) */
  MG_EV_TLS_HS,  /* not used */
  MG_EV_READ,    /* bytes were appended to c->recv (long *count) */
  MG_EV_WRITE,   /* bytes of c->send were written (long *count) */
  MG_EV_CLOSE,   /* the connection is about to be freed (NULL) */
  MG_EV_USER     /* first number free for users */
};

struct mg_connection;
typedef void (*mg_event_handler_t)(struct mg_connection *c, int ev, void *ev_data);

/* Incremental JSON framing state of a connection; used by mg_rpc_serve
 * only (do not touch). */
struct mg_rpc_scan {
  size_t pos;         /* bytes of c->recv already examined */
  uint32_t depth;     /* open brackets of the value being scanned */
  uint8_t in_str;     /* inside a string */
  uint8_t esc;        /* after a backslash inside a string */
  uint8_t started;    /* a value has begun */
  uint8_t scalar;     /* the value is a bare number, true, false or null */
  uint8_t stack[64];  /* one bit per depth: 1 '[' , 0 '{' */
};

struct mg_mgr;

struct mg_connection {
  struct mg_connection *next; /* list of the manager's connections */
  struct mg_mgr *mgr;         /* owning manager */
  struct mg_addr loc;         /* local address */
  struct mg_addr rem;         /* peer address */
  int fd;                     /* descriptor */
  unsigned long id;           /* number given by the manager, from 1 */
  struct mg_iobuf recv;       /* bytes received and not yet consumed */
  struct mg_iobuf send;       /* bytes waiting to be written */
  mg_event_handler_t fn;      /* handler */
  void *fn_data;              /* handler's data (listen/wrap argument) */
  unsigned is_listening : 1;  /* a listener */
  unsigned is_accepted : 1;   /* accepted by a listener */
  unsigned is_wrapped : 1;    /* made by mg_wrapfd; fd is not closed */
  unsigned is_closing : 1;    /* set to close and free at the next poll */
  unsigned is_draining : 1;   /* set to close once send is written */
  unsigned is_readable : 1;   /* poll saw it readable (internal) */
  unsigned is_writable : 1;   /* poll saw it writable (internal) */
  unsigned is_full : 1;       /* set by the handler: not read from until cleared */
  unsigned is_half_open : 1;  /* set by the handler: the peer ending its side
                                 ends reading only (is_eof), not the connection */
  unsigned is_eof : 1;        /* the peer ended its side: nothing more to read */
  char data[32];              /* free for the handler's use */
  uint8_t io_kind;            /* how the descriptor is read (internal) */
  struct mg_rpc_scan rpc_scan; /* framing state of mg_rpc_serve */
  uint64_t accept_pause_until; /* listener: no accept before (internal) */
};

struct mg_mgr {
  struct mg_connection *conns; /* all connections */
  unsigned long nextid;        /* id of the next connection */
  void *userdata;              /* free for the user */
};

/* Largest c->recv the manager lets grow; beyond it the connection gets
 * MG_EV_ERROR and is closed. */
#define MG_MAX_RECV_SIZE (1024u * 1024u)

/* mg_rpc_serve takes no further request while c->send holds this many bytes
 * not yet written (a peer that does not read its replies). */
#define MG_RPC_SEND_PAUSE (16u * 1024u)

/* Zeroes the manager. */
void mg_mgr_init(struct mg_mgr *mgr);

/* Writes what each connection still has to send as far as the socket takes
 * it without waiting, then closes every connection (each gets MG_EV_CLOSE)
 * and frees them. */
void mg_mgr_free(struct mg_mgr *mgr);

/*
 * Waits up to timeout_ms (0: no wait; negative counts as 0) for activity,
 * then: accepts pending connections (each gets MG_EV_OPEN then MG_EV_ACCEPT),
 * reads what arrived into c->recv (MG_EV_READ), writes c->send (MG_EV_WRITE;
 * a reply queued while handling MG_EV_READ is written in the same call),
 * sends MG_EV_POLL to every connection, and closes connections that are
 * closing, draining with nothing left to send, or whose peer closed
 * (MG_EV_CLOSE, then freed). A read or write error gives MG_EV_ERROR and
 * closes the connection. A connection marked is_full is not read from (the
 * peer ending its side meanwhile closes it, as a read of the end would).
 * A connection marked is_half_open stays when the peer ends its side: a
 * read of the end sets is_eof and reading stops, the handler goes on
 * writing and closes it (is_draining) when it is done; it is closed by the
 * manager only when the peer is really gone (a hang-up, an error or a
 * reset), whether it is read from or not. When accepting fails for want of
 * descriptors or memory, the listener rests for 100 ms instead of waking
 * every poll.
 */
void mg_mgr_poll(struct mg_mgr *mgr, int timeout_ms);

/*
 * Listens on url "tcp://ADDR:PORT" (ADDR an IPv4 address, or an IPv6
 * address in brackets; PORT 0..65535). Accepted connections get fn and
 * fn_data. The listening connection (it gets MG_EV_OPEN), or NULL when the
 * url is bad or the socket cannot be bound.
 */
struct mg_connection *mg_listen(struct mg_mgr *mgr, const char *url,
                                mg_event_handler_t fn, void *fn_data);

/*
 * Adds an open descriptor to the manager: readable data is read into
 * c->recv (one datagram per read for datagram and netlink sockets, however
 * large) and given as MG_EV_READ; mg_send writes to it. The descriptor stays
 * the caller's: freeing the connection does not close it. The connection
 * (it gets MG_EV_OPEN), or NULL for a negative fd or no memory.
 */
struct mg_connection *mg_wrapfd(struct mg_mgr *mgr, int fd,
                                mg_event_handler_t fn, void *fn_data);

/* Appends len bytes to c->send; they are written by mg_mgr_poll. true, or
 * false when out of memory. */
bool mg_send(struct mg_connection *c, const void *buf, size_t len);

/* printf into c->send. The number of bytes added (0 on failure). */
size_t mg_printf(struct mg_connection *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Gives MG_EV_ERROR with the formatted message to c and marks it closing. */
void mg_error(struct mg_connection *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Milliseconds of a monotonic clock. */
uint64_t mg_millis(void);

/* Frees memory returned by this library (mg_json_get_str). */
void mg_free(void *ptr);

/*
 * The string at path in the JSON text json: "$" is the whole value, ".name"
 * a member, "[n]" an array element (e.g. "$.params", "$.a[2].b"). A new
 * NUL-terminated copy (free with mg_free), or NULL when the text does not
 * parse, the path is bad or absent, or the value is not a string.
 */
char *mg_json_get_str(struct mg_str json, const char *path);

/* JSON-RPC. */

/* Receives the reply text one character at a time. */
typedef void (*mg_pfn_t)(char ch, void *param);
/* An mg_pfn_t that appends to the struct mg_iobuf at param. */
void mg_pfn_iobuf(char ch, void *param);

struct mg_rpc_req;
typedef void (*mg_rpc_handler_t)(struct mg_rpc_req *r);

/* A registered method. */
struct mg_rpc {
  struct mg_rpc *next;
  struct mg_str method; /* owned copy of the name */
  mg_rpc_handler_t fn;
  void *fn_data;
};

/* One request being processed. */
struct mg_rpc_req {
  struct mg_rpc **head; /* the method list */
  struct mg_rpc *rpc;   /* the method found (set by mg_rpc_process) */
  mg_pfn_t pfn;         /* where the reply goes */
  void *pfn_data;
  void *req_data;       /* free for the caller */
  struct mg_str frame;  /* the whole request text: one JSON value */
};

/* Standard JSON-RPC error codes. */
#define MG_RPC_PARSE_ERROR      (-32700)
#define MG_RPC_INVALID_REQUEST  (-32600)
#define MG_RPC_METHOD_NOT_FOUND (-32601)
#define MG_RPC_INVALID_PARAMS   (-32602)
#define MG_RPC_INTERNAL_ERROR   (-32603)

/* Adds method (compared exactly) with its handler and data to the list at
 * head. 0; -1 for a NULL/empty method, a NULL handler or no memory. */
int mg_rpc_add(struct mg_rpc **head, struct mg_str method,
               mg_rpc_handler_t fn, void *fn_data);

/* Removes every method whose handler is fn (NULL: every method). */
void mg_rpc_del(struct mg_rpc **head, mg_rpc_handler_t fn);

/* Removes the method named name. 0; -1 when there is none. */
int mg_rpc_del_method(struct mg_rpc **head, const char *name);

/*
 * Processes r->frame as one request: a JSON object with a string "method",
 * and optionally "params" and "id". The method's handler is called with
 * r->rpc set; it answers with mg_rpc_ok or mg_rpc_err. The library itself
 * answers -32700 "Parse error" when the frame is not JSON, -32600 "Invalid
 * Request" when it is not an object with a string "method", and -32601
 * "Method not found" for an unknown method.
 */
void mg_rpc_process(struct mg_rpc_req *r);

/*
 * Answers r with {"id":ID,"result":VALUE} (ID the request's "id" copied, or
 * null). VALUE comes from the printf-style fmt: when the formatted text is
 * one JSON value it is that value, otherwise the text as a JSON string.
 * Inside a quoted string of fmt, text from %s (and %c) arguments is escaped,
 * so "\"Set to %s\"" always yields the string with the argument's exact
 * text. The reply is printed by cJSON; out of memory sends nothing.
 */
void mg_rpc_ok(struct mg_rpc_req *r, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Answers r with {"id":ID,"error":{"code":code,"message":VALUE}}, VALUE
 * built from fmt as for mg_rpc_ok. */
void mg_rpc_err(struct mg_rpc_req *r, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/*
 * JSON-RPC over a byte stream: call on MG_EV_READ. Takes every complete JSON
 * value at the front of c->recv, processes each as one request against the
 * methods at head (req_data handed to the handlers) and appends each reply
 * to c->send; a value not yet complete stays in c->recv for the next read.
 * So a request split over reads is one request, and two requests in one read
 * are two. A value that is not valid JSON, input that can never become
 * JSON, a value nested deeper than 500 or longer than MG_MAX_RECV_SIZE gets
 * one -32700 reply and everything received up to then is dropped (after an
 * overlong value the connection is closed once the reply is sent). While
 * c->send holds MG_RPC_SEND_PAUSE bytes or more, no further value is taken:
 * it stays in c->recv until a later call (call again on MG_EV_WRITE or
 * MG_EV_POLL when c->recv is not empty). Returns the number of requests and
 * errors answered.
 */
size_t mg_rpc_serve(struct mg_connection *c, struct mg_rpc **head, void *req_data);

/* As mg_rpc_serve, but answers at most max requests (or errors): what else
 * c->recv holds stays there for a later call. */
size_t mg_rpc_serve_max(struct mg_connection *c, struct mg_rpc **head, void *req_data,
                        size_t max);

#ifdef __cplusplus
}
#endif

#endif
