// A loopback HTTP server standing in for the sidecar on the page's direct path. It answers only
// requests that carry its bearer token, and records everything it receives.
import http from "node:http";

const running = new Set();

// Stops whatever a failed test left listening, so the test process can end.
export async function stopAllSidecars() {
  await Promise.all([...running].map((sidecar) => sidecar.stop()));
}

export class FakeSidecar {
  constructor(token, routes) {
    this.token = token;
    this.routes = routes;
    this.requests = [];
    this.held = [];
    this.server = http.createServer((req, res) => this.#serve(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    running.add(this);
    return this;
  }

  async stop() {
    if (!running.delete(this)) return;
    for (const res of this.held) res.destroy();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  get endpoint() {
    return { port: this.port, token: this.token };
  }

  requestsTo(method, path) {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  #serve(req, res) {
    // The page is not of the sidecar's origin, so the browser asks first before sending a bearer token.
    res.setHeader("Access-Control-Allow-Origin", "*");
    if (req.method === "OPTIONS") {
      res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.setHeader("Access-Control-Allow-Methods", "GET, POST");
      res.writeHead(204);
      res.end();
      return;
    }
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const request = {
        method: req.method,
        path: req.url,
        authorization: req.headers.authorization,
        contentType: req.headers["content-type"],
        body,
      };
      this.requests.push(request);
      if (request.authorization !== `Bearer ${this.token}`) {
        res.writeHead(401, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: "unauthorized" }));
        return;
      }
      const route = this.routes[`${req.method} ${req.url}`];
      const answer = route ? route(request) : { status: 404, text: JSON.stringify({ error: "no route" }) };
      if (answer === "hold") {
        this.held.push(res);
        return;
      }
      res.writeHead(answer.status ?? 200, { "Content-Type": "application/json" });
      res.end(answer.text);
    });
  }
}
