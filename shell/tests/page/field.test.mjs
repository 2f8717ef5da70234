// The setup-code field: what typing, pasting and deleting leave in it, and where the caret ends up.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "./support/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A paste reaches the field as one insertion of the whole text, which is what this sends; the page
// (about:blank) has no clipboard access of its own.
async function paste(page, text) {
  await page.keyboard.insertText(text);
}

// Each step is [action, text]: "type" presses one key per character, "paste" inserts the text at
// once, "key" presses one named key.
const EDITS = [
  { name: "typed code with a hyphen", steps: [["type", "1234-5678"]], shows: "1234 5678" },
  { name: "pasted code with a hyphen", steps: [["paste", "1234-5678"]], shows: "1234 5678" },
  { name: "typed letters among digits", steps: [["type", "12ab34cd"]], shows: "1234" },
  { name: "pasted letters only", steps: [["paste", "abc"]], shows: "" },
  { name: "fifth typed digit brings the blank", steps: [["type", "12345"]], shows: "1234 5" },
  { name: "ninth typed digit is dropped", steps: [["type", "123456789"]], shows: "1234 5678" },
  { name: "pasted run of more than 8 digits", steps: [["paste", "1234567890123"]], shows: "1234 5678" },
  { name: "deleting the fifth digit drops the blank", steps: [["type", "12345"], ["key", "Backspace"]], shows: "1234" },
  { name: "paste is cut to 9 characters first", steps: [["paste", "12-34-56-78"]], shows: "1234 56" },
  { name: "digit typed before a full block", steps: [["type", "1234"], ["key", "Home"], ["type", "9"]], shows: "9123 4" },
];

describe("setup-code field", () => {
  for (const edit of EDITS) {
    test(edit.name, async () => {
      const { page, context } = await openPage(browser);
      await page.focus("#code");
      for (const [action, text] of edit.steps) {
        if (action === "type") await page.keyboard.type(text);
        else if (action === "paste") await paste(page, text);
        else await page.keyboard.press(text);
      }
      assert.equal(await page.inputValue("#code"), edit.shows);
      await context.close();
    });
  }

  const CARETS = [
    { name: "a rewrite moves the caret to the end", typed: "1234", insert: "9", caret: 6 },
    { name: "text left as typed keeps the caret", typed: "12", insert: "9", caret: 1 },
  ];
  for (const row of CARETS) {
    test(row.name, async () => {
      const { page, context } = await openPage(browser);
      await page.focus("#code");
      await page.keyboard.type(row.typed);
      await page.keyboard.press("Home");
      await page.keyboard.type(row.insert);
      assert.equal(await page.$eval("#code", (field) => field.selectionStart), row.caret);
      await context.close();
    });
  }

  test("holds the keyboard focus at load", async () => {
    const { page, context } = await openPage(browser);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "code");
    await context.close();
  });
});
