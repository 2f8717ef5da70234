// Drives the setup page in headless Chromium with a scripted shell behind its command bridge.
import { chromium } from "playwright-core";
import http from "node:http";
import { mkdtempSync, mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, "../../../..");
export const PAGE_FILE = path.join(REPO_ROOT, "shell/ui/index.html");
export const PRODUCTION_HOST = process.env.QUILLET_PRODUCTION_HOST || "bridge.corvella.com";
export const PRODUCTION_URL = `https://${PRODUCTION_HOST}`;
export const STAGING_URL = process.env.QUILLET_STAGING_SERVER_URL || "https://bridge.staging.corvella.com";
export const LOCAL_URL = "http://localhost:3000";
export const VIEWPORT = { width: 380, height: 480 };

const HOST_PLACEHOLDER = "@@PRODUCTION_HOST@@";

// The build puts the production host name into the page; the tests do the same with the same value.
export function pageSource() {
  const raw = readFileSync(PAGE_FILE, "utf8");
  if (!raw.includes(HOST_PLACEHOLDER)) throw new Error(`${PAGE_FILE} lacks ${HOST_PLACEHOLDER}`);
  return raw.split(HOST_PLACEHOLDER).join(PRODUCTION_HOST);
}

export function outputFolder() {
  const folder = process.env.QUILLET_PAGE_OUTPUT || mkdtempSync(path.join(tmpdir(), "quillet-page-"));
  mkdirSync(folder, { recursive: true });
  return folder;
}

export async function launchBrowser() {
  // launch() gives every browser its own fresh temporary profile.
  return chromium.launch({
    executablePath: process.env.QUILLET_CHROMIUM || "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
  });
}

// What the app injects before the page's own script: the bridge, optionally the global API, and the
// non-configurable global "ipc" that the webview reserves in every page.
function installHost(options) {
  const forward = (source) => (cmd, args) => window.__quilletShellCall(source, cmd, args === undefined ? null : args);
  const handlers = [];
  window.__emitHostEvent = (name, payload) => {
    for (const entry of handlers) if (entry.name === name) entry.handler({ event: name, id: 1, payload });
  };
  if (options.bridge) window.__HOST_BRIDGE__ = { invoke: forward("bridge") };
  if (options.api) {
    const api = {};
    if (options.apiCoreInvoke) api.core = { invoke: forward("core") };
    if (options.apiInvoke) api.invoke = forward("api");
    if (options.apiListen) {
      api.event = {
        listen(name, handler) {
          handlers.push({ name, handler });
          window.__quilletShellCall("listen", "plugin:event|listen", { event: name });
          return Promise.resolve(() => {});
        },
      };
    }
    window.__HOST_API__ = api;
  }
  if (options.reserveIpc) {
    Object.defineProperty(window, "ipc", {
      value: Object.freeze({ postMessage() {} }),
      writable: false,
      enumerable: false,
      configurable: false,
    });
  }
}

export const FULL_HOST = Object.freeze({
  bridge: true,
  api: true,
  apiCoreInvoke: true,
  apiInvoke: true,
  apiListen: true,
  reserveIpc: true,
});

let blankServer;
async function blankPageUrl() {
  if (!blankServer) {
    blankServer = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<!DOCTYPE html><title></title>");
    });
    await new Promise((resolve) => blankServer.listen(0, "127.0.0.1", resolve));
    // Serving a blank document must not keep the test process alive.
    blankServer.unref();
  }
  return `http://127.0.0.1:${blankServer.address().port}/`;
}

// Fake timers that move only when a test says so: installed time otherwise flows with the real
// clock, which on a busy machine would fire the page's timers behind the test's back.
export async function freezeClock(page) {
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

// The scripted shell: records every command and answers it from `commands`, whose values are
// functions of the arguments (throwing rejects the page's call with that message). ipc_call is
// answered from `sidecar`, keyed by "METHOD /path".
export class FakeShell {
  constructor({ commands = {}, sidecar = {} } = {}) {
    this.calls = [];
    this.commands = {
      active_server_cmd: () => PRODUCTION_URL,
      get_ipc: () => null,
      ipc_call: (args) => this.#sidecarAnswer(args),
      ...commands,
    };
    this.sidecar = { "GET /status": () => ({ state: "unpaired", server: PRODUCTION_URL }), ...sidecar };
  }

  #sidecarAnswer(args) {
    const answer = this.sidecar[`${args.method} ${args.path}`];
    if (!answer) throw new Error("no answer scripted for " + `${args.method} ${args.path}`);
    return answer(args.body);
  }

  async handle(source, cmd, args) {
    this.calls.push({ source, cmd, args });
    if (source === "listen") return null;
    const command = this.commands[cmd];
    if (!command) throw new Error(`Command ${cmd} not found`);
    const value = await command(args);
    return value === undefined ? null : value;
  }

  sidecarCalls(method, pathName) {
    return this.calls.filter(
      (c) => c.cmd === "ipc_call" && c.args.method === method && c.args.path === pathName,
    );
  }
}

// Opens the page in a fresh context. `beforeLoad(page)` runs before the document is set, e.g. to
// install a fake clock; `scale` is the number of device pixels per CSS pixel.
export async function openPage(
  browser,
  { shell = new FakeShell(), host = FULL_HOST, colorScheme = "light", html, beforeLoad, scale = 1 } = {},
) {
  const context = await browser.newContext({ viewport: VIEWPORT, colorScheme, deviceScaleFactor: scale });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.exposeFunction("__quilletShellCall", (source, cmd, args) => shell.handle(source, cmd, args));
  await page.addInitScript(installHost, host);
  if (beforeLoad) await beforeLoad(page);
  // The first document of a new page does not get exposed functions; a navigated one does. A loopback
  // origin also lets the page's direct requests reach a loopback sidecar, which Chromium refuses to
  // pages of an opaque origin.
  await page.goto(await blankPageUrl());
  await page.setContent(html ?? pageSource());
  return { page, context, shell, errors };
}

export async function settle(page) {
  // Lets pending bridge round trips and their continuations run.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

export async function waitFor(predicate, { timeout = 5000, interval = 10 } = {}) {
  const started = Date.now();
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() - started > timeout) throw new Error("condition not met within " + timeout + " ms");
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export async function viewState(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      setupShown: !document.getElementById("pairform").hidden,
      stateShown: !document.getElementById("pairedview").hidden,
      pillClass: document.getElementById("status").className,
      pillText: text("statustext"),
      iconClass: document.getElementById("stateIcon").className,
      title: text("stateTitle"),
      desc: text("stateDesc"),
      error: text("err"),
      buttonLabel: text("pairlabel"),
      buttonDisabled: document.getElementById("pairbtn").disabled,
      spinners: document.querySelectorAll("#pairbtn .spinner").length,
      field: document.getElementById("code").value,
      badgeShown: document.body.classList.contains("nonprod"),
      badgeText: text("envbadge"),
    };
  });
}
