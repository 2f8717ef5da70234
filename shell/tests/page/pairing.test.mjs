// Submitting the setup code: the short-code check, the single request in flight, and the three
// messages of the error line.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeShell, deferred, launchBrowser, openPage, viewState, waitFor } from "./support/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// "/status" answers without a state leave the setup view alone, so only "/pair" moves the page.
function shellWithPair(pairAnswer) {
  return new FakeShell({ sidecar: { "GET /status": () => ({}), "POST /pair": pairAnswer } });
}

const SUBMITS = [
  { name: "Enter", submit: (page) => page.press("#code", "Enter") },
  { name: "a click on Connect", submit: (page) => page.click("#pairbtn") },
];

describe("submitting the code", () => {
  for (const way of SUBMITS) {
    test(`seven digits and ${way.name} ask for the full code and send nothing`, async () => {
      const shell = shellWithPair(() => ({ state: "online" }));
      const { page, context } = await openPage(browser, { shell });
      await page.type("#code", "1234567");
      await way.submit(page);
      const view = await viewState(page);
      assert.equal(view.error, "Enter the full 8-digit code.");
      assert.equal(view.buttonDisabled, false);
      assert.equal(view.buttonLabel, "Connect");
      assert.equal(view.field, "1234 567");

      // A complete code sent afterwards must be the only request: a short one would have come first.
      await page.press("#code", "End");
      await page.keyboard.type("8");
      await way.submit(page);
      await waitFor(() => shell.sidecarCalls("POST", "/pair").length > 0);
      assert.deepEqual(shell.sidecarCalls("POST", "/pair").map((c) => c.args.body), [{ code: "12345678" }]);
      await context.close();
    });
  }

  test("two quick Enters send one request, and the button is busy until it ends", async () => {
    const answer = deferred();
    const shell = shellWithPair(() => answer.promise);
    const { page, context } = await openPage(browser, { shell });
    await page.type("#code", "1234567");
    await page.press("#code", "Enter");
    await page.type("#code", "8");
    await page.press("#code", "Enter");
    await page.press("#code", "Enter");
    await waitFor(() => shell.sidecarCalls("POST", "/pair").length > 0);

    const busy = await viewState(page);
    assert.equal(busy.error, "", "an accepted submit clears the line");
    assert.equal(busy.buttonDisabled, true);
    assert.equal(busy.buttonLabel, "Connecting…");
    assert.equal(busy.spinners, 1);
    assert.equal(
      await page.$eval("#pairbtn", (button) => button.firstElementChild.className),
      "spinner",
      "the spinner stands before the label",
    );
    assert.deepEqual(shell.sidecarCalls("POST", "/pair").map((c) => c.args), [
      { method: "POST", path: "/pair", body: { code: "12345678" } },
    ]);

    answer.resolve({ error: "That code has expired." });
    await waitFor(async () => (await viewState(page)).buttonLabel === "Connect");
    const idle = await viewState(page);
    assert.equal(idle.buttonDisabled, false);
    assert.equal(idle.spinners, 0);
    assert.equal(idle.field, "1234 5678");
    assert.equal(shell.sidecarCalls("POST", "/pair").length, 1);
    await context.close();
  });

  test("a refusal's text is shown as text, never as markup", async () => {
    const refusal = 'Code <b>1234</b> & <img src="x" onerror="window.__injected = 1"> is not valid';
    const shell = shellWithPair(() => ({ error: refusal }));
    const { page, context } = await openPage(browser, { shell });
    await page.type("#code", "12345678");
    await page.press("#code", "Enter");
    await waitFor(async () => (await viewState(page)).error !== "");
    assert.equal((await viewState(page)).error, refusal);
    assert.equal(await page.$eval("#err", (line) => line.children.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await context.close();
  });
});

// What each "/pair" outcome leaves on the page.
const OUTCOMES = [
  {
    name: "refusal",
    answer: () => ({ error: "This setup code was already used." }),
    expect: { error: "This setup code was already used.", setupShown: true, pillText: "Not set up" },
  },
  {
    name: "accepted, online",
    answer: () => ({ state: "online" }),
    expect: { error: "", setupShown: false, pillText: "Connected", title: "Connected" },
  },
  {
    name: "empty object",
    answer: () => ({}),
    expect: { error: "", setupShown: false, pillText: "Reconnecting…", title: "Reconnecting…" },
  },
  {
    name: "null",
    answer: () => null,
    expect: { error: "", setupShown: false, pillText: "Reconnecting…", title: "Reconnecting…" },
  },
  {
    name: "empty error text with a state",
    answer: () => ({ error: "", state: "paired_disconnected" }),
    expect: { error: "", setupShown: false, pillText: "Offline", title: "Offline" },
  },
  {
    name: "still unpaired",
    answer: () => ({ state: "unpaired" }),
    expect: { error: "", setupShown: true, pillText: "Not set up" },
  },
  {
    name: "shell error while the sidecar restarts",
    answer: () => {
      throw new Error("sidecar not ready");
    },
    expect: { error: "Something went wrong. Please try again.", setupShown: true, pillText: "Not set up" },
  },
];

describe("the answer to a pairing request", () => {
  for (const outcome of OUTCOMES) {
    test(outcome.name, async () => {
      const shell = shellWithPair(outcome.answer);
      const { page, context } = await openPage(browser, { shell });
      await page.type("#code", "8765 4321");
      await page.click("#pairbtn");
      await waitFor(() => shell.sidecarCalls("POST", "/pair").length === 1);
      await waitFor(async () => (await viewState(page)).buttonLabel === "Connect");
      const view = await viewState(page);
      assert.equal(view.error, outcome.expect.error);
      assert.equal(view.setupShown, outcome.expect.setupShown);
      assert.equal(view.stateShown, !outcome.expect.setupShown);
      assert.equal(view.pillText, outcome.expect.pillText);
      if (outcome.expect.title) assert.equal(view.title, outcome.expect.title);
      assert.equal(view.buttonDisabled, false);
      assert.equal(view.spinners, 0);
      assert.equal(view.field, "8765 4321");
      await context.close();
    });
  }
});
