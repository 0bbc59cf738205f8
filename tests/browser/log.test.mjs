// The dashboard's live log view: the bridge's replay and live entries, plain-text rendering, the line
// limit, auto-scroll, clearing, and the layout at the window's and at a narrow width.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Bridge } from './support/bridge.mjs';
import {
  colours,
  eventually,
  launchBrowser,
  overflow,
  readLog,
  screenshot,
  waitForLines,
  waitForStatus,
  withPage,
} from './support/dashboard.mjs';

const PLACEHOLDER = 'Henuz log yok. Uygulama basladiginda burada gorunecek.';
const levelColour = { INF: colours.blue, WRN: colours.orange, ERR: colours.red, CRT: colours.red, DBG: colours.muted };

let browser;
let bridge;
before(async () => {
  browser = await launchBrowser();
  bridge = await Bridge.create();
  await bridge.start();
});
after(async () => {
  await browser?.close();
  await bridge?.dispose();
});

// Replaces the bridge's live log stream with one the test writes to.
async function stubStream(page) {
  const sockets = [];
  await page.routeWebSocket('**/ws/logs', (ws) => sockets.push(ws));
  return {
    sockets,
    async connected() {
      await eventually(() => assert.equal(sockets.length, 1));
      return sockets[0];
    },
  };
}

function readLines(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#log-container .log-line')].map((line) => {
      const [time, message] = line.children;
      return {
        classes: line.className,
        time: time.textContent,
        message: message.textContent,
        colour: getComputedStyle(message).color,
        children: line.children.length,
      };
    }),
  );
}

// The line count once the stream has stopped delivering for a moment.
async function settledCount(page) {
  let last = -1;
  for (;;) {
    const { count } = await readLog(page);
    if (count > 0 && count === last) return count;
    last = count;
    await page.waitForTimeout(300);
  }
}

function scrollUpBy(page, px) {
  return page.evaluate(
    (by) =>
      new Promise((resolve) => {
        const c = document.getElementById('log-container');
        c.addEventListener('scroll', () => resolve(), { once: true });
        c.scrollTop = c.scrollHeight - c.clientHeight - by;
      }),
    px,
  );
}

describe('entries from the bridge', () => {
  test('the replay fills the view, coloured by level; markup in a message stays text', () =>
    withPage(browser, async (page) => {
      // The bridge logs the request, export name included, before it refuses the unknown export.
      await bridge.postJSON('/api/device/request', { export: '<b>x</b>', signature: 'noargs' });
      await page.goto(bridge.url + '/');
      await page.waitForFunction(() =>
        [...document.querySelectorAll('.log-message')].some((m) => m.textContent.includes('<b>x</b>')),
      );
      await waitForStatus(page, { text: 'Hazir' });

      const lines = await readLines(page);
      assert.ok(lines.length >= 3, `replayed lines: ${lines.length}`);
      assert.equal((await readLog(page)).placeholder, null);
      for (const line of lines) {
        const level = line.classes.replace('log-line ', '');
        assert.match(line.time, /^\d\d:\d\d:\d\d$/);
        assert.equal(line.children, 2, line.message);
        assert.equal(line.colour, levelColour[level], `${level}: ${line.message}`);
      }
      assert.ok(lines.some((l) => l.classes === 'log-line INF'));
      const markup = await page.evaluate(() => document.querySelectorAll('#log-container b').length);
      assert.equal(markup, 0);

      assert.deepEqual(await overflow(page), []);
      await screenshot(page, 'live-log');
    }));

  test('clear empties the view; a reconnect of the stream refills it from the replay', () =>
    withPage(browser, async (page) => {
      // The page's stream goes through to the bridge; the test can cut it from the page's side.
      const sockets = [];
      await page.routeWebSocket('**/ws/logs', (ws) => {
        ws.connectToServer();
        sockets.push(ws);
      });
      await page.goto(bridge.url + '/');
      const replayed = await settledCount(page);

      await page.click('#btn-clear');
      assert.deepEqual(await readLog(page), { count: 0, placeholder: PLACEHOLDER, scrollTop: 0, distanceToBottom: 0 });

      sockets[0].close();
      await waitForStatus(page, { ws: 'ws-indicator disconnected' });
      await waitForStatus(page, { ws: 'ws-indicator connected' }, { timeout: 5000 });
      assert.equal(sockets.length, 2);
      const refilled = await settledCount(page);
      assert.ok(refilled >= replayed, `${refilled} lines after the reconnect, ${replayed} before the clear`);
      assert.equal((await readLog(page)).placeholder, null);

      // Without a clear, the replay comes on top of what is shown.
      sockets[1].close();
      await eventually(() => assert.equal(sockets.length, 3), { timeout: 5000 });
      const doubled = await settledCount(page);
      assert.ok(doubled >= 2 * refilled, `${doubled} lines after the second reconnect, ${refilled} before`);
    }));
});

describe('entries from a stubbed stream', () => {
  test('levels, times and messages as plain text; unreadable messages are dropped', () =>
    withPage(browser, async (page) => {
      const stream = await stubStream(page);
      await page.goto(bridge.url + '/');
      const ws = await stream.connected();

      const hostile = '<img src=x onerror="window.injected=1"><script>window.injected=1</script>&amp;';
      const long = 'W'.repeat(600);
      const cases = [
        [{ time: '10:00:01', level: 'DBG', message: 'debug' }, 'log-line DBG', colours.muted],
        [{ time: '10:00:02', level: 'INF', message: 'info' }, 'log-line INF', colours.blue],
        [{ time: '10:00:03', level: 'WRN', message: 'warning' }, 'log-line WRN', colours.orange],
        [{ time: '10:00:04', level: 'ERR', message: 'error' }, 'log-line ERR', colours.red],
        [{ time: '10:00:05', level: 'CRT', message: 'critical' }, 'log-line CRT', colours.red],
        [{ message: 'no level, no time' }, 'log-line INF', colours.blue],
        [{ time: '10:00:06', level: 'INF' }, 'log-line INF', colours.blue],
        [{ time: '10:00:07', level: 'ERR', message: hostile }, 'log-line ERR', colours.red],
        [{ time: '10:00:08', level: 'INF', message: 'two\nlines' }, 'log-line INF', colours.blue],
        [{ time: '10:00:09', level: 'INF', message: long }, 'log-line INF', colours.blue],
      ];
      const unreadable = ['not json', '{"time":', 'null', '[1,2]', '"text"', '42'];
      for (const text of unreadable) ws.send(text);
      // The bridge sends each entry as its JSON text and a line feed.
      for (const [entry] of cases) ws.send(JSON.stringify(entry) + '\n');
      await waitForLines(page, cases.length);

      assert.deepEqual(
        (await readLines(page)).map(({ classes, time, message, colour }) => ({ classes, time, message, colour })),
        cases.map(([entry, classes, colour]) => ({
          classes,
          time: entry.time ?? '',
          message: entry.message ?? '',
          colour,
        })),
      );
      const page_ = await page.evaluate(() => ({
        injected: window.injected,
        elements: document.querySelectorAll('#log-container img, #log-container script').length,
        timeSelectable: getComputedStyle(document.querySelector('.log-time')).userSelect,
        timeColour: getComputedStyle(document.querySelector('.log-time')).color,
        longLineHeight: document.querySelectorAll('.log-line')[9].getBoundingClientRect().height,
      }));
      assert.deepEqual(
        { ...page_, longLineHeight: page_.longLineHeight > 3 * 21.25 },
        { injected: undefined, elements: 0, timeSelectable: 'none', timeColour: colours.muted, longLineHeight: true },
      );
      assert.deepEqual(await overflow(page), []);
    }));

  test('the 5001st line removes the 1000 oldest, leaving 4001', () =>
    withPage(browser, async (page) => {
      const stream = await stubStream(page);
      await page.goto(bridge.url + '/');
      const ws = await stream.connected();
      const send = (from, to) => {
        for (let i = from; i <= to; i++) ws.send(JSON.stringify({ time: '12:00:00', level: 'INF', message: `line ${i}` }));
      };

      send(1, 5000);
      await waitForLines(page, 5000, { timeout: 60000 });
      send(5001, 5001);
      await waitForLines(page, 4001);
      // A burst, trim included, never takes the view off the newest line.
      assert.ok((await readLog(page)).distanceToBottom <= 1, 'the view follows the newest line');
      const ends = await page.evaluate(() => {
        const m = document.querySelectorAll('.log-message');
        return [m[0].textContent, m[m.length - 1].textContent];
      });
      assert.deepEqual(ends, ['line 1001', 'line 5001']);

      // The count went down by 1000, not to zero: the next trim comes after another 1000 lines.
      send(5002, 6000);
      await waitForLines(page, 5000, { timeout: 60000 });
      send(6001, 6001);
      await waitForLines(page, 4001);
    }));

  test('auto-scroll: off when scrolled up by 50 px or more, on again at the bottom', () =>
    withPage(browser, async (page) => {
      const stream = await stubStream(page);
      await page.goto(bridge.url + '/');
      const ws = await stream.connected();
      let sent = 0;
      const sendLines = async (n) => {
        for (let i = 0; i < n; i++) ws.send(JSON.stringify({ time: '12:00:00', level: 'INF', message: `line ${++sent}` }));
        await waitForLines(page, sent);
      };

      await sendLines(100);
      assert.ok((await readLog(page)).distanceToBottom <= 1, 'a fresh view follows new lines');

      const cases = [
        { up: 49, follows: true },
        { up: 50, follows: false },
        { up: 200, follows: false },
        { up: 0, follows: true }, // back at the bottom
      ];
      for (const { up, follows } of cases) {
        await scrollUpBy(page, up);
        const before_ = await readLog(page);
        await sendLines(5);
        const after_ = await readLog(page);
        if (follows) {
          assert.ok(after_.distanceToBottom <= 1, `scrolled up ${up} px: at ${after_.distanceToBottom} px from the end`);
        } else {
          assert.equal(after_.scrollTop, before_.scrollTop, `scrolled up ${up} px: the view moved`);
          assert.ok(after_.distanceToBottom > up, `scrolled up ${up} px`);
        }
      }
    }));
});

test('narrow window: smaller paddings, the status bar wraps, nothing overflows', () =>
  withPage(
    browser,
    async (page) => {
      await page.goto(bridge.url + '/');
      await waitForStatus(page, { text: 'Hazir', ws: 'ws-indicator connected' });
      await page.waitForSelector('.log-line');
      const layout = () =>
        page.evaluate(() => ({
          headerPadding: getComputedStyle(document.querySelector('.header')).paddingLeft,
          statusWrap: getComputedStyle(document.querySelector('.status-bar')).flexWrap,
        }));
      assert.deepEqual(await layout(), { headerPadding: '14px', statusWrap: 'wrap' });
      assert.deepEqual(await overflow(page), []);
      await screenshot(page, 'narrow');

      // Long start-up errors must not push anything out of the window either.
      const long = 'LoadLibrary: ' + 'dlls/a/very/long/path/'.repeat(8) + 'libdevicesim.so: cannot open shared object';
      await page.route('**/api/status', (route) =>
        route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({ healthy: false, dllLoaded: false, deviceHandle: null, dllError: long, initError: long }),
        }),
      );
      await page.reload();
      await waitForStatus(page, { text: long, connection: long });
      assert.deepEqual(await overflow(page), []);
      await screenshot(page, 'narrow-long-errors');

      await page.setViewportSize({ width: 1200, height: 800 });
      assert.deepEqual(await layout(), { headerPadding: '24px', statusWrap: 'nowrap' });
      assert.deepEqual(await overflow(page), []);
    },
    { viewport: { width: 700, height: 800 } },
  ));
