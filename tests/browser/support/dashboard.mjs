// Headless Chromium and helpers that read the dashboard page the way an operator sees it.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const colours = {
  background: 'rgb(15, 17, 23)',
  panel: 'rgb(26, 29, 39)',
  text: 'rgb(228, 230, 237)',
  secondary: 'rgb(139, 143, 163)',
  muted: 'rgb(92, 96, 120)',
  blue: 'rgb(76, 154, 255)',
  green: 'rgb(74, 222, 128)',
  orange: 'rgb(251, 146, 60)',
  red: 'rgb(248, 113, 113)',
};

// Debian's Chromium, never a downloaded one. launch() gives every run a fresh temporary profile.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page in its own context, so the routes and clock of one test never reach another.
export async function openPage(browser, { viewport = { width: 1200, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  return { context, page };
}

// Runs `body` with a fresh page and closes its context whatever happens.
export async function withPage(browser, body, options) {
  const { context, page } = await openPage(browser, options);
  try {
    return await body(page);
  } finally {
    await context.close();
  }
}

export async function screenshot(page, name) {
  const dir = process.env.TSB_SCREENSHOTS;
  if (!dir) return;
  await fs.mkdir(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Everything the status part of the page shows, with the colours it shows it in.
export function readStatus(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const colour = (id) => getComputedStyle(el(id)).color;
    const dot = el('status-dot');
    return {
      dot: dot.className,
      dotColour: getComputedStyle(dot).backgroundColor,
      text: el('status-text').textContent,
      dll: el('dll-status').textContent,
      dllColour: colour('dll-status'),
      handle: el('device-handle').textContent,
      handleColour: colour('device-handle'),
      connection: el('connection-info').textContent,
      connectionColour: colour('connection-info'),
      uptime: el('uptime').textContent,
      ws: el('ws-indicator').className,
      wsColour: getComputedStyle(el('ws-indicator').querySelector('.ws-dot')).backgroundColor,
    };
  });
}

export function readLog(page) {
  return page.evaluate(() => {
    const container = document.getElementById('log-container');
    const empty = document.getElementById('log-empty');
    const lines = container.querySelectorAll('.log-line');
    return {
      count: lines.length,
      placeholder: getComputedStyle(empty).display !== 'none' ? empty.textContent : null,
      scrollTop: container.scrollTop,
      distanceToBottom: container.scrollHeight - container.scrollTop - container.clientHeight,
    };
  });
}

// Retries `check` until it stops throwing; the last failure is reported with its diff.
export async function eventually(check, { timeout = 10000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export async function waitForStatus(page, expected, options) {
  return eventually(async () => {
    const status = await readStatus(page);
    const seen = Object.fromEntries(Object.keys(expected).map((k) => [k, status[k]]));
    assert.deepEqual(seen, expected);
    return status;
  }, options);
}

// Waits until the view holds `count` lines and has had a frame to scroll them into place.
export async function waitForLines(page, count, options) {
  await page.waitForFunction((n) => document.querySelectorAll('#log-container .log-line').length === n, count, options);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

// No part of the page is wider than the window, and no bar cuts its own content off sideways.
export function overflow(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) out.push(`page ${doc.scrollWidth} > ${doc.clientWidth}`);
    for (const sel of ['.header', '.brand', '.status-bar', '.toolbar', '#log-container']) {
      const e = document.querySelector(sel);
      if (e.scrollWidth > e.clientWidth) out.push(`${sel} ${e.scrollWidth} > ${e.clientWidth}`);
      const r = e.getBoundingClientRect();
      if (r.right > window.innerWidth + 0.5) out.push(`${sel} ends at ${r.right}`);
    }
    return out;
  });
}
