// How the page finds the shell: its command call, the environment badge it decides once, and the
// reserved global "ipc" that the webview puts into every page.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  FULL_HOST,
  FakeShell,
  LOCAL_URL,
  PRODUCTION_URL,
  STAGING_URL,
  launchBrowser,
  openPage,
  viewState,
  waitFor,
  freezeClock,
} from "./support/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const BADGES = [
  { name: "production", answer: () => PRODUCTION_URL, shown: false },
  { name: "production with a path", answer: () => PRODUCTION_URL + "/v1", shown: false },
  { name: "staging", answer: () => STAGING_URL, shown: true, text: "Staging" },
  { name: "local", answer: () => LOCAL_URL, shown: true, text: "Local" },
  { name: "loopback address", answer: () => "http://127.0.0.1:3000", shown: true, text: "Local" },
  // The host name's dots are literal dots, not "any character".
  { name: "look-alike host", answer: () => PRODUCTION_URL.replaceAll(".", "x"), shown: true, text: "Staging" },
  { name: "empty answer", answer: () => "", shown: true, text: "Staging" },
  {
    name: "failing command",
    answer: () => {
      throw new Error("Command active_server_cmd not found");
    },
    shown: false,
  },
];

describe("environment badge", () => {
  for (const row of BADGES) {
    test(row.name, async () => {
      const shell = new FakeShell({ commands: { active_server_cmd: row.answer } });
      const { page, context } = await openPage(browser, { shell });
      // The first poll comes after the badge is decided.
      await waitFor(() => shell.sidecarCalls("GET", "/status").length > 0);
      const view = await viewState(page);
      assert.equal(view.badgeShown, row.shown);
      assert.equal(view.badgeText, row.text ?? "Staging");
      assert.equal(await page.isVisible("#envbadge"), row.shown);
      if (row.shown) assert.equal(await page.innerText("#envbadge"), row.text.toUpperCase());
      await context.close();
    });
  }

  test("is decided once, at load", async () => {
    let address = PRODUCTION_URL;
    const shell = new FakeShell({ commands: { active_server_cmd: () => address } });
    const { page, context } = await openPage(browser, { shell, beforeLoad: freezeClock });
    await waitFor(() => shell.sidecarCalls("GET", "/status").length === 1);
    address = STAGING_URL;
    await page.clock.runFor(6000);
    await waitFor(() => shell.sidecarCalls("GET", "/status").length === 4);
    assert.equal(shell.calls.filter((c) => c.cmd === "active_server_cmd").length, 1);
    assert.equal((await viewState(page)).badgeShown, false);
    await context.close();
  });
});

// Which of the injected functions carries the page's commands.
const HOSTS = [
  { name: "bridge and global API", host: FULL_HOST, source: "bridge" },
  { name: "global API with core.invoke", host: { ...FULL_HOST, bridge: false }, source: "core" },
  { name: "global API with invoke only", host: { ...FULL_HOST, bridge: false, apiCoreInvoke: false }, source: "api" },
];

describe("command call", () => {
  for (const row of HOSTS) {
    test(row.name, async () => {
      const shell = new FakeShell();
      const { context } = await openPage(browser, { shell, host: row.host });
      await waitFor(() => shell.sidecarCalls("GET", "/status").length > 0);
      const commands = shell.calls.filter((c) => c.source !== "listen");
      assert.deepEqual(
        commands.map((c) => [c.source, c.cmd]),
        [
          [row.source, "active_server_cmd"],
          [row.source, "ipc_call"],
        ],
      );
      assert.deepEqual(
        shell.calls.filter((c) => c.source === "listen").map((c) => c.args.event),
        ["ipc-ready"],
      );
      await context.close();
    });
  }
});

const CLASHING_PAGE = `<!DOCTYPE html><html><head><title>before</title></head><body>
<script>let ipc = null; document.title = "ran";</script></body></html>`;

describe("reserved global ipc", () => {
  for (const row of [
    { name: "reserved", reserveIpc: true, runs: false },
    { name: "absent", reserveIpc: false, runs: true },
  ]) {
    test(`a top-level "let ipc" with the global ${row.name}`, async () => {
      const { page, context, errors } = await openPage(browser, {
        host: { ...FULL_HOST, reserveIpc: row.reserveIpc },
        html: CLASHING_PAGE,
      });
      assert.equal((await page.title()) === "ran", row.runs);
      assert.equal(errors.some((e) => /ipc/.test(e.message)), !row.runs);
      await context.close();
    });
  }

  test("the setup page runs beside it", async () => {
    const shell = new FakeShell({ sidecar: { "GET /status": () => ({ state: "online" }) } });
    const { page, context, errors } = await openPage(browser, { shell });
    assert.equal(await page.evaluate(() => Object.getOwnPropertyDescriptor(window, "ipc")?.configurable), false);
    await waitFor(async () => (await viewState(page)).pillText === "Connected");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
