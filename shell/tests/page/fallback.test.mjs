// A page without any command call talks to the sidecar itself: it waits for the "ipc-ready" event,
// sends authenticated requests to the loopback endpoint, and bounds both waits.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeShell, launchBrowser, openPage, viewState, waitFor, freezeClock } from "./support/harness.mjs";
import { FakeSidecar, stopAllSidecars } from "./support/fake_sidecar.mjs";

// Only the event subscription is injected: no bridge, no invoke of the global API.
const LISTEN_ONLY = { bridge: false, api: true, apiCoreInvoke: false, apiInvoke: false, apiListen: true, reserveIpc: true };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await stopAllSidecars();
});

const json = (value) => ({ text: JSON.stringify(value) });

async function emitEndpoint(page, endpoint) {
  await page.evaluate((payload) => window.__emitHostEvent("ipc-ready", payload), endpoint);
}

async function submitCode(page) {
  await page.type("#code", "12345678");
  await page.press("#code", "Enter");
}

describe("direct requests with an endpoint", () => {
  test("status and pairing go to the announced endpoint with its token", async () => {
    const sidecar = await new FakeSidecar("tok-1", {
      "GET /status": () => json({ state: "unpaired" }),
      "POST /pair": () => json({ state: "online" }),
    }).start();
    const shell = new FakeShell();
    const { page, context } = await openPage(browser, { shell, host: LISTEN_ONLY });
    await emitEndpoint(page, sidecar.endpoint);
    await waitFor(() => sidecar.requestsTo("GET", "/status").length > 0);
    assert.deepEqual(sidecar.requestsTo("GET", "/status")[0], {
      method: "GET",
      path: "/status",
      authorization: "Bearer tok-1",
      contentType: "application/json",
      body: "",
    });

    await submitCode(page);
    await waitFor(async () => (await viewState(page)).pillText === "Connected");
    const pair = sidecar.requestsTo("POST", "/pair");
    assert.equal(pair.length, 1);
    assert.equal(pair[0].authorization, "Bearer tok-1");
    assert.equal(pair[0].contentType, "application/json");
    assert.deepEqual(JSON.parse(pair[0].body), { code: "12345678" });
    assert.equal((await viewState(page)).badgeShown, false, "no command call, no badge");
    assert.deepEqual(
      shell.calls.map((c) => c.cmd),
      ["plugin:event|listen"],
      "nothing but the subscription goes to the shell",
    );
    await context.close();
    await sidecar.stop();
  });

  test("a later ipc-ready replaces the endpoint", async () => {
    const first = await new FakeSidecar("old", { "GET /status": () => json({ state: "online" }) }).start();
    const second = await new FakeSidecar("new", { "GET /status": () => json({ state: "stopped" }) }).start();
    const { page, context } = await openPage(browser, { host: LISTEN_ONLY, beforeLoad: freezeClock });
    await emitEndpoint(page, first.endpoint);
    await page.clock.runFor(400);
    await waitFor(async () => (await viewState(page)).pillText === "Connected");
    await emitEndpoint(page, second.endpoint);
    await page.clock.runFor(2000);
    await waitFor(async () => (await viewState(page)).pillText === "Stopped");
    assert.equal(second.requests[0].authorization, "Bearer new");
    await context.close();
    await Promise.all([first.stop(), second.stop()]);
  });

  const PAIR_FAILURES = [
    {
      name: "answer that is not JSON",
      pair: () => ({ text: "<html>oops</html>" }),
      error: "Something went wrong. Please try again.",
    },
    { name: "JSON refusal with an error status", pair: () => ({ status: 403, text: '{"error":"Code expired."}' }), error: "Code expired." },
    {
      name: "sidecar gone",
      pair: (request, sidecar) => {
        sidecar.server.closeAllConnections();
        return "hold";
      },
      error: "Something went wrong. Please try again.",
    },
  ];
  for (const row of PAIR_FAILURES) {
    test(row.name, async () => {
      const sidecar = await new FakeSidecar("tok", {
        "GET /status": () => json({}),
        "POST /pair": (request) => row.pair(request, sidecar),
      }).start();
      const { page, context } = await openPage(browser, { host: LISTEN_ONLY });
      await emitEndpoint(page, sidecar.endpoint);
      await submitCode(page);
      await waitFor(async () => (await viewState(page)).error !== "");
      const view = await viewState(page);
      assert.equal(view.error, row.error);
      assert.equal(view.buttonLabel, "Connect");
      assert.equal(view.setupShown, true);
      await context.close();
      await sidecar.stop();
    });
  }

  test("a request that takes more than 8 seconds is aborted", async () => {
    const sidecar = await new FakeSidecar("tok", { "GET /status": () => json({}), "POST /pair": () => "hold" }).start();
    const { page, context } = await openPage(browser, { host: LISTEN_ONLY, beforeLoad: freezeClock });
    await emitEndpoint(page, sidecar.endpoint);
    await submitCode(page);
    await waitFor(() => sidecar.requestsTo("POST", "/pair").length === 1);
    await page.clock.runFor(7900);
    assert.equal((await viewState(page)).buttonLabel, "Connecting…");
    await page.clock.runFor(200);
    await waitFor(async () => (await viewState(page)).buttonLabel === "Connect");
    assert.equal((await viewState(page)).error, "Something went wrong. Please try again.");
    await context.close();
    await sidecar.stop();
  });
});

describe("direct requests without an endpoint", () => {
  test("pairing waits 48 seconds for the event, then fails", async () => {
    const { page, context } = await openPage(browser, { host: LISTEN_ONLY, beforeLoad: freezeClock });
    await submitCode(page);
    await page.clock.runFor(47_000);
    const waiting = await viewState(page);
    assert.equal(waiting.buttonLabel, "Connecting…");
    assert.equal(waiting.error, "");
    await page.clock.runFor(1_500);
    await waitFor(async () => (await viewState(page)).buttonLabel === "Connect");
    const failed = await viewState(page);
    assert.equal(failed.error, "Something went wrong. Please try again.");
    assert.equal(failed.badgeShown, false);
    assert.equal(failed.setupShown, true);
    await context.close();
  });

  test("an endpoint announced during the wait ends it", async () => {
    const sidecar = await new FakeSidecar("late", { "GET /status": () => json({}), "POST /pair": () => json({ state: "reconnecting" }) }).start();
    const { page, context } = await openPage(browser, { host: LISTEN_ONLY, beforeLoad: freezeClock });
    await submitCode(page);
    await page.clock.runFor(10_000);
    await emitEndpoint(page, sidecar.endpoint);
    await page.clock.runFor(400);
    await waitFor(async () => (await viewState(page)).pillText === "Reconnecting…");
    assert.equal(sidecar.requestsTo("POST", "/pair").length, 1);
    await context.close();
    await sidecar.stop();
  });
});
