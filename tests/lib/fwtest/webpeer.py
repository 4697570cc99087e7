"""HTTP serving for test peers that stand for LAN devices: their description
documents, whole or a byte a second, on IPv4 and IPv6 at once."""
import http.server
import socket
import time


class DualStackServer(http.server.ThreadingHTTPServer):
    """A threading server on an IPv6 socket that takes IPv4 as well."""
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def send_xml(handler, body):
    """Answers handler's request with 200 and the XML document body."""
    handler.send_response(200)
    handler.send_header("Content-Type", "text/xml")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def drip_xml(handler, body, count):
    """Answers with 200 and the length of body, then sends the first count
    bytes of body a byte a second; a client that leaves ends it."""
    try:
        handler.send_response(200)
        handler.send_header("Content-Type", "text/xml")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.flush()
        for b in body[:count]:
            handler.wfile.write(bytes([b]))
            handler.wfile.flush()
            time.sleep(1)
    except OSError:
        pass
