// The page's markup, texts and look: the element tree, the design tokens in both appearances, the
// layout rules that can be measured, and screenshots of every view, read for the tones a person sees.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import {
  FakeShell,
  LOCAL_URL,
  PAGE_FILE,
  VIEWPORT,
  deferred,
  launchBrowser,
  openPage,
  outputFolder,
  viewState,
  waitFor,
} from "./support/harness.mjs";
import { decodePng, distance, inkIn, over, parseColour, seenAs } from "./support/pixels.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HINT =
  "In your Corvella dashboard, open Settings → Print & Kitchen → “Add printer” → “Get a setup code”, then type that code here.";

const TEXTS = [
  ["document title", () => document.title, "Corvella quillet"],
  ["product name", () => document.querySelector(".appname").firstChild.textContent, "Quillet"],
  ["product name, second line", () => document.querySelector(".appname small").textContent, "Corvella"],
  ["pill", () => document.getElementById("statustext").textContent, "Not set up"],
  ["environment badge", () => document.getElementById("envbadge").textContent, "Staging"],
  [
    "tagline",
    () => document.querySelector("p.tagline").textContent,
    "Keeps your printers connected so orders print on their own. Leave it running in the background.",
  ],
  ["field label", () => document.querySelector("label[for=code]").textContent, "Setup code"],
  ["placeholder", () => document.getElementById("code").placeholder, "0000 0000"],
  ["button", () => document.getElementById("pairbtn").textContent, "Connect"],
  ["hint", () => document.querySelector("p.hint").textContent, HINT],
  [
    "hint, bold part",
    () => document.querySelector("p.hint b").textContent,
    "Settings → Print & Kitchen → “Add printer” → “Get a setup code”",
  ],
  ["state title", () => document.getElementById("stateTitle").textContent, "Connected"],
  ["state description", () => document.getElementById("stateDesc").textContent, ""],
];

// The page before its script has run, as the shell first paints it.
async function openStatic(colorScheme = "light") {
  const source = readFileSync(PAGE_FILE, "utf8").replace(/<script>[\s\S]*<\/script>/, "<script></script>");
  return openPage(browser, { html: source, colorScheme });
}

describe("markup", () => {
  test("static texts", async () => {
    const { page, context } = await openStatic();
    for (const [place, read, expected] of TEXTS) assert.equal(await page.evaluate(read), expected, place);
    await context.close();
  });

  test("document structure", async () => {
    const source = readFileSync(PAGE_FILE, "utf8");
    assert.match(source, /^<!DOCTYPE html>/i);
    assert.match(source, /<meta charset="UTF-8">/i);
    assert.match(source, /Print &amp; Kitchen/, "the ampersand is written as an entity");
    assert.doesNotMatch(source, /<(script|link|img)[^>]+(src|href)=/i, "no outside resource");

    const { page, context } = await openStatic();
    const tree = await page.evaluate(() => {
      const byId = (id) => document.getElementById(id);
      const code = byId("code");
      return {
        lang: document.documentElement.hasAttribute("lang"),
        styles: document.head.querySelectorAll("style").length,
        scriptLast: document.body.lastElementChild.tagName,
        dragRegion: document.querySelector(".titlebar").getAttribute("data-drag-region"),
        badgeHidden: document.querySelector(".titlebar > .badge").getAttribute("aria-hidden"),
        pill: `${byId("status").tagName} ${byId("status").className}`,
        pillChildren: [...byId("status").children].map((c) => c.className || c.id),
        field: [code.tagName, code.inputMode, code.maxLength, code.autocomplete, code.autofocus, code.form],
        button: [...byId("pairbtn").children].map((c) => c.id),
        err: `${byId("err").className}:${byId("err").textContent}`,
        pairedHidden: byId("pairedview").hidden,
        pairformHidden: byId("pairform").hidden,
        stateIcon: byId("stateIcon").className,
        cardOrder: [...document.querySelector(".card").children].map((c) => c.tagName),
        contentOrder: [...document.querySelector(".content").children].map((c) => c.id || c.className),
      };
    });
    assert.deepEqual(tree, {
      lang: false,
      styles: 1,
      scriptLast: "SCRIPT",
      dragRegion: "",
      badgeHidden: "true",
      pill: "SPAN pill neutral",
      pillChildren: ["dot", "statustext"],
      field: ["INPUT", "numeric", 9, "off", true, null],
      button: ["pairlabel"],
      err: "err:",
      pairedHidden: true,
      pairformHidden: false,
      stateIcon: "stateicon ok",
      cardOrder: ["LABEL", "INPUT", "BUTTON", "DIV"],
      contentOrder: ["envbadge", "tagline", "pairform", "pairedview"],
    });
    await context.close();
  });
});

const TOKENS = [
  ["--bg-top", "#faf6f0", "#201e1b"],
  ["--bg-bot", "#f1e7d9", "#151311"],
  ["--ink", "#2a211b", "#f3ede4"],
  ["--ink-soft", "#7c6c5b", "#b1a290"],
  ["--ink-faint", "#9b8c7a", "#8b7d6d"],
  ["--surface", "rgba(255, 255, 255, 0.66)", "rgba(255, 255, 255, 0.05)"],
  ["--surface-brd", "rgba(60, 42, 26, 0.10)", "rgba(255, 255, 255, 0.09)"],
  ["--field-bg", "rgba(255, 255, 255, 0.92)", "rgba(255, 255, 255, 0.06)"],
  ["--field-brd", "rgba(60, 42, 26, 0.16)", "rgba(255, 255, 255, 0.14)"],
  ["--accent", "#5d4d40", "#7a6857"],
  ["--accent-hi", "#6c5a4b", "#8a7663"],
  ["--accent-lo", "#4a3d33", "#6a5949"],
  ["--accent-ink", "#f8f5ef", "#fbf8f2"],
  ["--ring", "rgba(93, 77, 64, 0.28)", "rgba(201, 184, 166, 0.35)"],
  ["--ok-bg", "rgba(28, 150, 108, 0.14)", "rgba(23, 168, 116, 0.18)"],
  ["--ok-fg", "#0f7a5c", "#4bd6a3"],
  ["--ok-dot", "#17a874", "#2fcf98"],
  ["--warn-bg", "rgba(197, 138, 20, 0.16)", "rgba(214, 146, 32, 0.20)"],
  ["--warn-fg", "#9a6a04", "#e6b45c"],
  ["--warn-dot", "#d69220", "#e6a83a"],
  ["--bad-bg", "rgba(196, 63, 63, 0.14)", "rgba(214, 79, 79, 0.20)"],
  ["--bad-fg", "#b23b3b", "#f08a8a"],
  ["--bad-dot", "#d64f4f", "#ef6b6b"],
  ["--neutral-bg", "rgba(120, 108, 95, 0.14)", "rgba(255, 255, 255, 0.08)"],
  ["--neutral-fg", "#7c6c5b", "#b1a290"],
  ["--neutral-dot", "#a8998a", "#9b8c7a"],
  [
    "--shadow",
    "0 1px 2px rgba(43, 33, 27, 0.05), 0 6px 22px rgba(43, 33, 27, 0.07)",
    "0 1px 2px rgba(0, 0, 0, 0.30), 0 8px 26px rgba(0, 0, 0, 0.36)",
  ],
];

describe("design tokens", () => {
  for (const [scheme, column] of [
    ["light", 1],
    ["dark", 2],
  ]) {
    test(scheme, async () => {
      const { page, context } = await openStatic(scheme);
      const names = TOKENS.map((row) => row[0]);
      const values = await page.evaluate((list) => {
        const style = getComputedStyle(document.documentElement);
        return list.map((name) => style.getPropertyValue(name).trim());
      }, names);
      assert.deepEqual(values, TOKENS.map((row) => row[column]));
      await context.close();
    });
  }
});

// [selector, property, expected computed value]; colours in the light appearance.
const RULES = [
  ["body", "margin-top", "0px"],
  ["body", "flex-direction", "column"],
  ["body", "user-select", "none"],
  ["#code", "user-select", "text"],
  [".titlebar", "padding", "14px 18px 10px"],
  [".titlebar", "column-gap", "11px"],
  [".badge", "width", "30px"],
  [".badge", "border-radius", "9px"],
  [".badge", "flex-shrink", "0"],
  [".badge", "box-shadow", "rgba(0, 0, 0, 0.18) 0px 1px 2px 0px, rgba(255, 255, 255, 0.18) 0px 1px 0px 0px inset"],
  [".appname", "font-size", "14px"],
  [".appname small", "display", "block"],
  [".appname small", "color", "rgb(155, 140, 122)"],
  ["#status", "padding", "4px 10px 4px 8px"],
  ["#status", "font-weight", "550"],
  ["#status", "white-space", "nowrap"],
  ["#status .dot", "width", "7px"],
  [".content", "padding", "6px 18px 18px"],
  ["#envbadge", "display", "none"],
  [".tagline", "margin", "0px 0px 16px"],
  [".tagline", "color", "rgb(124, 108, 91)"],
  [".card", "border-radius", "14px"],
  [".card", "padding", "16px 16px 18px"],
  [".card", "backdrop-filter", "blur(8px)"],
  ["label", "margin-bottom", "8px"],
  ["#code", "font-size", "21px"],
  ["#code", "text-align", "center"],
  ["#code", "font-variant-numeric", "tabular-nums"],
  ["#code", "font-family", '"SF Mono", ui-monospace, Menlo, monospace'],
  ["#pairbtn", "margin-top", "12px"],
  ["#pairbtn", "font-size", "14px"],
  ["#pairbtn", "color", "rgb(248, 245, 239)"],
  ["#pairbtn", "column-gap", "8px"],
  ["#err", "min-height", "15px"],
  ["#err", "height", "15px"],
  ["#err", "color", "rgb(178, 59, 59)"],
  [".hint", "margin", "14px 2px 0px"],
  [".hint b", "color", "rgb(124, 108, 91)"],
  ["#pairedview", "display", "none"],
];

describe("layout rules", () => {
  test("computed styles", async () => {
    const { page, context } = await openStatic();
    for (const [selector, property, expected] of RULES) {
      const value = await page.$eval(selector, (element, name) => getComputedStyle(element).getPropertyValue(name), property);
      assert.equal(value, expected, `${selector} ${property}`);
    }
    const pillRight = await page.$eval("#status", (pill) => pill.getBoundingClientRect().right);
    assert.equal(pillRight, VIEWPORT.width - 18, "the pill sits at the right end of the strip");
    await context.close();
  });

  test("the environment badge takes room only on a non-production server", async () => {
    const places = {};
    for (const [name, address] of [
      ["production", "https://bridge.corvella.com"],
      ["local", LOCAL_URL],
    ]) {
      const shell = new FakeShell({ commands: { active_server_cmd: () => address } });
      const { page, context } = await openPage(browser, { shell });
      await waitFor(() => shell.sidecarCalls("GET", "/status").length > 0);
      places[name] = await page.evaluate(() => ({
        tagline: document.querySelector(".tagline").getBoundingClientRect().top,
        badge: document.getElementById("envbadge").getBoundingClientRect(),
        content: document.querySelector(".content").getBoundingClientRect().top,
        badgeLeft: document.querySelector(".tagline").getBoundingClientRect().left,
      }));
      await context.close();
    }
    const local = places.local;
    assert.equal(places.production.badge.height, 0);
    // Padding of 6 px above, pulled up by the badge's -6 px margin.
    assert.equal(local.badge.top, local.content);
    assert.equal(local.badge.left, local.badgeLeft);
    assert.equal(local.tagline, local.badge.bottom + 14);
    assert.ok(local.badge.width < 100, "the badge does not stretch across the column");
  });

  test("a busy button is dimmed and shows the spinner before its label", async () => {
    const pair = deferred();
    const shell = new FakeShell({ sidecar: { "GET /status": () => ({}), "POST /pair": () => pair.promise } });
    const { page, context } = await openPage(browser, { shell });
    await page.type("#code", "12345678");
    await page.press("#code", "Enter");
    await waitFor(async () => (await viewState(page)).buttonDisabled);
    const look = await page.evaluate(() => {
      const button = getComputedStyle(document.getElementById("pairbtn"));
      const spinner = document.querySelector("#pairbtn .spinner");
      const spin = getComputedStyle(spinner);
      return {
        opacity: button.opacity,
        cursor: button.cursor,
        spinner: [spin.width, spin.height, spin.borderTopColor, spin.borderRightColor, spin.animationDuration],
        // Layout boxes, not the turning spinner's rotated bounds.
        spinnerBeforeLabel: spinner.offsetLeft + spinner.offsetWidth + 8 <= document.getElementById("pairlabel").offsetLeft + 0.5,
      };
    });
    assert.deepEqual(look, {
      opacity: "0.7",
      cursor: "default",
      spinner: ["15px", "15px", "rgb(248, 245, 239)", "rgba(255, 255, 255, 0.4)", "0.7s"],
      spinnerBeforeLabel: true,
    });
    pair.resolve({});
    await context.close();
  });

  test("only the field's text can be selected", async () => {
    const { page, context } = await openStatic();
    const tagline = await page.locator(".tagline").boundingBox();
    await page.mouse.move(tagline.x + 2, tagline.y + 4);
    await page.mouse.down();
    await page.mouse.move(tagline.x + tagline.width - 2, tagline.y + tagline.height - 4, { steps: 5 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => String(window.getSelection())), "");

    await page.fill("#code", "1234 5678");
    await page.focus("#code");
    await page.keyboard.press("Control+A");
    assert.equal(await page.$eval("#code", (f) => f.value.slice(f.selectionStart, f.selectionEnd)), "1234 5678");
    await context.close();
  });
});

const VIEWS = [
  { name: "setup", status: { state: "unpaired" }, tone: "neutral", pill: "Not set up" },
  { name: "online", status: { state: "online" }, tone: "ok", pill: "Connected" },
  { name: "reconnecting", status: { state: "reconnecting" }, tone: "warn", pill: "Reconnecting…" },
  { name: "offline", status: { state: "paired_disconnected" }, tone: "bad", pill: "Offline" },
  { name: "stopped", status: { state: "stopped" }, tone: "neutral", pill: "Stopped" },
];

function token(name, colorScheme) {
  const row = TOKENS.find((entry) => entry[0] === name);
  return parseColour(row[colorScheme === "light" ? 1 : 2]);
}

// Opens the page on a view and waits until the view is on screen: its pill, its state icon's tone and
// glyph, and a frame drawn after them.
async function openView(view, colorScheme, scale = 1) {
  const shell = new FakeShell({
    commands: { active_server_cmd: () => "https://bridge.staging.corvella.com" },
    sidecar: { "GET /status": () => view.status },
  });
  const opened = await openPage(browser, { shell, colorScheme, scale });
  const { page } = opened;
  await waitFor(async () => {
    const seen = await viewState(page);
    const paired = view.name !== "setup";
    return (
      seen.pillText === view.pill &&
      seen.pillClass === `pill ${view.tone}` &&
      seen.stateShown === paired &&
      (!paired || seen.iconClass === `stateicon ${view.tone}`)
    );
  });
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return opened;
}

async function boxes(page) {
  return page.evaluate(() => {
    const box = (selector) => {
      const element = document.querySelector(selector);
      if (!element) return null;
      const rect = element.getBoundingClientRect();
      return { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
    };
    return {
      pill: box("#status"),
      dot: box("#status .dot"),
      pillText: box("#statustext"),
      icon: box("#stateIcon"),
      glyph: box("#stateIcon svg"),
    };
  });
}

const middle = (box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });

// What a person sees of a view's tone in a screenshot: the pill's tint, dot and text, and for a paired
// state the state icon's tint and glyph, each compared with the tone's colours of the appearance.
function assertToneSeen(image, box, view, colorScheme) {
  const colour = (part) => token(`--${view.tone}-${part}`, colorScheme);
  const near = (seen, expected, what) =>
    assert.ok(distance(seen, expected) < 4, `${what}: seen ${seen}, expected ${expected.slice(0, 3).map(Math.round)}`);
  const inked = (ink, background, what) => {
    const { share, stray } = seenAs(ink, background, colour("fg"));
    assert.ok(share > 0.7 && stray < 10, `${what}: ink ${ink} is not ${view.tone} (share ${share}, stray ${stray})`);
  };

  const pill = middle(box.pill);
  // Left of the pill lies the bare page; 3 px into the pill its tint lies clear of the dot and its halo.
  const pillBackground = over(colour("bg"), image.at(box.pill.x - 3, pill.y));
  near(image.at(box.pill.x + 3, pill.y), pillBackground, "pill tint");
  const dot = middle(box.dot);
  near(image.at(dot.x, dot.y), colour("dot"), "pill dot");
  inked(inkIn(image, box.pillText, pillBackground), pillBackground, "pill text");

  if (view.name === "setup") return;
  const icon = middle(box.icon);
  const iconBackground = over(colour("bg"), image.at(box.icon.x - 3, icon.y));
  near(image.at(box.icon.x + 8, icon.y), iconBackground, "state icon tint");
  inked(inkIn(image, box.glyph, iconBackground), iconBackground, "state glyph");
}

describe("screenshots", () => {
  const folder = outputFolder();
  for (const colorScheme of ["light", "dark"]) {
    for (const view of VIEWS) {
      test(`${view.name}, ${colorScheme}`, async () => {
        const { page, context } = await openView(view, colorScheme);
        const file = path.join(folder, `${view.name}-${colorScheme}.png`);
        const shot = await page.screenshot({ animations: "disabled" });
        writeFileSync(file, shot);
        const image = decodePng(shot);
        assert.deepEqual({ width: image.width, height: image.height }, VIEWPORT);
        assertToneSeen(image, await boxes(page), view, colorScheme);
        await context.close();
      });
    }
  }

  // The Offline glyph as drawn at its 30 px, those same pixels magnified, and drawn at 4 times the
  // resolution, for a look by eye; the 4x drawing is checked for its tone like the views above.
  test("the Offline glyph at 30 px and at 4x", async () => {
    const view = VIEWS.find((entry) => entry.name === "offline");
    const rows = [];
    for (const colorScheme of ["light", "dark"]) {
      const shots = [];
      for (const scale of [1, 4]) {
        const { page, context } = await openView(view, colorScheme, scale);
        const shot = await page.locator("#stateIcon").screenshot({ animations: "disabled" });
        const image = decodePng(shot);
        assert.deepEqual([image.width, image.height], [62 * scale, 62 * scale]);
        if (scale === 4) {
          const background = image.at(8 * scale, 31 * scale);
          const glyph = { x: 16 * scale, y: 16 * scale, width: 30 * scale, height: 30 * scale };
          const { share, stray } = seenAs(inkIn(image, glyph, background), background, token("--bad-fg", colorScheme));
          assert.ok(share > 0.9 && stray < 6, `${colorScheme}: share ${share}, stray ${stray}`);
        }
        shots.push(shot.toString("base64"));
        await context.close();
      }
      rows.push({ colorScheme, shots });
    }
    const context = await browser.newContext({ viewport: { width: 620, height: 540 } });
    const page = await context.newPage();
    const cells = rows
      .map(
        ({ colorScheme, shots: [one, four] }) => `<div class="row ${colorScheme}">
          <img src="data:image/png;base64,${one}">
          <img class="zoom" src="data:image/png;base64,${one}">
          <img class="fine" src="data:image/png;base64,${four}"></div>`,
      )
      .join("");
    await page.setContent(`<style>
        body { margin: 0; } .row { display: flex; gap: 16px; align-items: center; padding: 10px; }
        .light { background: #f5eee4; } .dark { background: #1b1917; }
        .zoom { width: 248px; image-rendering: pixelated; } .fine { width: 248px; }
      </style>${cells}`);
    await page.evaluate(() => Promise.all([...document.images].map((image) => image.decode())));
    writeFileSync(path.join(folder, "offline-glyph.png"), await page.screenshot({ fullPage: true }));
    await context.close();
  });
});
