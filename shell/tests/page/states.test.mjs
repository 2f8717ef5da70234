// The sidecar's state as the page shows it: the pill, the two views and the state view's texts, and
// the rhythm of the status polls.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeShell, deferred, launchBrowser, openPage, viewState, waitFor, freezeClock } from "./support/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const STATES = [
  { state: "unpaired", setup: true, tone: "neutral", pill: "Not set up" },
  {
    state: "online",
    tone: "ok",
    pill: "Connected",
    title: "Connected",
    desc: "Your printers are ready. Orders will print automatically — you can leave this app running in the background.",
  },
  {
    state: "reconnecting",
    tone: "warn",
    pill: "Reconnecting…",
    title: "Reconnecting…",
    desc: "Restoring the connection to Corvella. This usually takes a moment.",
  },
  {
    state: "paired_disconnected",
    tone: "bad",
    pill: "Offline",
    title: "Offline",
    desc: "Can’t reach Corvella right now. Check this computer’s internet connection — it will reconnect on its own.",
  },
  {
    state: "stopped",
    tone: "neutral",
    pill: "Stopped",
    title: "Paused",
    desc: "The helper is paused. Printing is off until it starts again.",
  },
  {
    state: "firmware_update",
    tone: "warn",
    pill: "Reconnecting…",
    title: "Reconnecting…",
    desc: "Restoring the connection to Corvella. This usually takes a moment.",
  },
  // A name inherited by every object must not be taken for one of the states.
  {
    state: "constructor",
    tone: "warn",
    pill: "Reconnecting…",
    title: "Reconnecting…",
    desc: "Restoring the connection to Corvella. This usually takes a moment.",
  },
];

describe("a /status state", () => {
  for (const row of STATES) {
    test(row.state, async () => {
      // Start from a paired view, so "unpaired" has something to undo.
      let answer = { state: row.setup ? "online" : "unpaired" };
      const shell = new FakeShell({ sidecar: { "GET /status": () => answer } });
      const { page, context } = await openPage(browser, {
        shell,
        beforeLoad: freezeClock,
      });
      await waitFor(() => shell.sidecarCalls("GET", "/status").length === 1);
      answer = { state: row.state, server: "https://bridge.corvella.com" };
      await page.clock.runFor(2000);
      await waitFor(async () => (await viewState(page)).pillText === row.pill);

      const view = await viewState(page);
      assert.equal(view.pillClass, `pill ${row.tone}`);
      assert.equal(view.setupShown, Boolean(row.setup));
      assert.equal(view.stateShown, !row.setup);
      if (!row.setup) {
        assert.equal(view.iconClass, `stateicon ${row.tone}`);
        assert.equal(view.title, row.title);
        assert.equal(view.desc, row.desc);
        const glyph = await page.$eval("#stateIcon", (icon) => ({
          svgs: icon.querySelectorAll("svg").length,
          spins: icon.querySelectorAll("svg.spin-svg").length,
        }));
        assert.deepEqual(glyph, { svgs: 1, spins: row.tone === "warn" ? 1 : 0 });
      }
      await context.close();
    });
  }

  test("unpaired after a paired state brings back the field as the user left it", async () => {
    let answer = { state: "unpaired" };
    const shell = new FakeShell({ sidecar: { "GET /status": () => answer } });
    const { page, context } = await openPage(browser, { shell, beforeLoad: freezeClock });
    await waitFor(() => shell.sidecarCalls("GET", "/status").length === 1);
    await page.type("#code", "4321 87");
    for (const [state, pill] of [
      ["online", "Connected"],
      ["unpaired", "Not set up"],
    ]) {
      answer = { state };
      await page.clock.runFor(2000);
      await waitFor(async () => (await viewState(page)).pillText === pill);
    }
    const view = await viewState(page);
    assert.equal(view.setupShown, true);
    assert.equal(view.stateShown, false);
    assert.equal(view.pillClass, "pill neutral");
    assert.equal(view.field, "4321 87");
    await context.close();
  });
});

// Answers that carry no state, and failures, leave the page as it was.
const IGNORED = [
  { name: "empty object", answer: () => ({}) },
  { name: "empty state", answer: () => ({ state: "" }) },
  { name: "null", answer: () => null },
  { name: "a number", answer: () => 7 },
  {
    name: "a failed call",
    answer: () => {
      throw new Error("sidecar not ready");
    },
  },
];

describe("a /status answer without a state", () => {
  for (const row of IGNORED) {
    test(row.name, async () => {
      let answer = () => ({ state: "paired_disconnected" });
      const shell = new FakeShell({ sidecar: { "GET /status": () => answer() } });
      const { page, context } = await openPage(browser, { shell, beforeLoad: freezeClock });
      await waitFor(async () => (await viewState(page)).pillText === "Offline");
      answer = row.answer;
      await page.clock.runFor(2000);
      await waitFor(() => shell.sidecarCalls("GET", "/status").length === 2);
      // One more round trip, so the ignored answer has surely been handled.
      await page.clock.runFor(2000);
      await waitFor(() => shell.sidecarCalls("GET", "/status").length === 3);
      const view = await viewState(page);
      assert.equal(view.pillText, "Offline");
      assert.equal(view.title, "Offline");
      assert.equal(view.stateShown, true);
      await context.close();
    });
  }
});

describe("polling", () => {
  test("waits for the badge, polls once, then every 2 seconds", async () => {
    const server = deferred();
    const shell = new FakeShell({ commands: { active_server_cmd: () => server.promise } });
    const { page, context } = await openPage(browser, { shell, beforeLoad: freezeClock });
    const statusCalls = () => shell.sidecarCalls("GET", "/status").length;
    await waitFor(() => shell.calls.some((c) => c.cmd === "active_server_cmd"));
    await page.clock.runFor(5000);
    assert.equal(statusCalls(), 0, "no poll before the badge's command has answered");

    server.resolve("https://bridge.corvella.com");
    await waitFor(() => statusCalls() === 1);
    assert.deepEqual(shell.sidecarCalls("GET", "/status")[0].args, { method: "GET", path: "/status", body: null });
    await page.clock.runFor(1990);
    assert.equal(statusCalls(), 1);
    await page.clock.runFor(20);
    await waitFor(() => statusCalls() === 2);
    await page.clock.runFor(2000);
    await waitFor(() => statusCalls() === 3);
    await context.close();
  });
});
