// The dashboard's health view against the real bridge: its states, the reconnect button, and what the page
// does while the bridge is away.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Bridge } from './support/bridge.mjs';
import {
  colours,
  eventually,
  launchBrowser,
  readLog,
  readStatus,
  screenshot,
  waitForStatus,
  withPage,
} from './support/dashboard.mjs';

const PLACEHOLDER = 'Henuz log yok. Uygulama basladiginda burada gorunecek.';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function reconnectButton(page) {
  return page.evaluate(() => {
    const b = document.getElementById('btn-reconnect');
    return { disabled: b.disabled, text: b.textContent.trim(), icons: b.querySelectorAll('svg').length, title: b.title };
  });
}

describe('a healthy bridge', () => {
  let bridge;
  before(async () => {
    bridge = await Bridge.create();
    await bridge.start();
  });
  after(async () => {
    await bridge?.dispose();
  });

  test('first paint, before any status answer: neutral dot, "Baglaniyor...", every value "-"', () =>
    withPage(browser, async (page) => {
      const held = [];
      await page.route('**/api/status', (route) => held.push(route));
      await page.routeWebSocket('**/ws/logs', () => {}); // a stream that never says anything
      await page.goto(bridge.url + '/');
      await eventually(() => assert.ok(held.length >= 1, 'the page asks for the status at once'));

      const status = await readStatus(page);
      assert.deepEqual(
        { dot: status.dot, dotColour: status.dotColour, text: status.text },
        { dot: 'status-dot', dotColour: colours.muted, text: 'Baglaniyor...' },
      );
      assert.deepEqual([status.dll, status.handle, status.connection, status.uptime], ['-', '-', '-', '-']);
      assert.deepEqual(await readLog(page), { count: 0, placeholder: PLACEHOLDER, scrollTop: 0, distanceToBottom: 0 });

      const page_ = await page.evaluate(() => {
        const css = (sel) => getComputedStyle(document.querySelector(sel));
        const button = (id) => {
          const b = document.getElementById(id);
          return { title: b.title, text: b.textContent.trim(), icons: b.querySelectorAll('svg').length };
        };
        return {
          lang: document.documentElement.lang,
          title: document.title,
          heading: document.querySelector('h1').textContent,
          xColour: css('.title-x').color,
          badge: document.getElementById('version-badge').textContent,
          labels: [...document.querySelectorAll('.status-label')].map((e) => e.innerText),
          reconnect: button('btn-reconnect'),
          clear: button('btn-clear'),
          ws: document.getElementById('ws-indicator').textContent.trim(),
          stylesheet: document.querySelector('link[rel=stylesheet]').getAttribute('href'),
          script: document.querySelector('script[src]').getAttribute('src'),
          background: css('body').backgroundColor,
          headerBackground: css('.header').backgroundColor,
          statusBarBackground: css('.status-bar').backgroundColor,
          sansFont: css('body').fontFamily,
          valueFont: css('#uptime').fontFamily,
          log: {
            font: css('#log-container').fontFamily,
            size: css('#log-container').fontSize,
            lineHeight: css('#log-container').lineHeight,
            wordBreak: css('#log-container').wordBreak,
          },
        };
      });
      const mono = '"Cascadia Mono", "JetBrains Mono", "Fira Code", Consolas, monospace';
      assert.deepEqual(page_, {
        lang: 'tr',
        title: 'Tembrix x Sarvelion Bridge',
        heading: 'Tembrix x Sarvelion',
        xColour: colours.muted,
        badge: 'Bridge',
        labels: ['DLL', 'HANDLE', 'BAGLANTI', 'UPTIME'],
        reconnect: { title: 'Cihazi yeniden baslat', text: 'Yeniden Baglan', icons: 1 },
        clear: { title: "Log'lari temizle", text: 'Temizle', icons: 1 },
        ws: 'WebSocket',
        stylesheet: '/web/style.css',
        script: '/web/app.js',
        background: colours.background,
        headerBackground: colours.panel,
        statusBarBackground: colours.panel,
        sansFont: 'Inter, "Segoe UI", system-ui, -apple-system, sans-serif',
        valueFont: mono,
        log: { font: mono, size: '12.5px', lineHeight: '21.25px', wordBreak: 'break-all' },
      });
    }));

  test('healthy: green dot, "Hazir", "Yuklendi", the handle, "Bagli" and the uptime', () =>
    withPage(browser, async (page) => {
      const answer = await bridge.getJSON('/api/status');
      assert.match(answer.deviceHandle, /^0x[0-9A-F]{8}$/);
      await page.goto(bridge.url + '/');
      const status = await waitForStatus(page, {
        dot: 'status-dot healthy',
        dotColour: colours.green,
        text: 'Hazir',
        dll: 'Yuklendi',
        dllColour: colours.green,
        handle: answer.deviceHandle,
        handleColour: colours.green,
        connection: 'Bagli',
        connectionColour: colours.green,
        ws: 'ws-indicator connected',
        wsColour: colours.green,
      });
      assert.match(status.uptime, /^(\d+h )?\d+m \d+s$/);
      await page.waitForSelector('.log-line');
      await screenshot(page, 'healthy');
    }));

  test('status answers: uptime forms and the fallbacks of each field', () =>
    withPage(browser, async (page) => {
      const healthy = { healthy: true, dllLoaded: true, deviceHandle: '0x0000BEEF', dllError: null, initError: null };
      const noLibrary = { healthy: false, dllLoaded: false, deviceHandle: null, dllError: null, initError: null };
      const error = { dot: 'status-dot error', text: 'Sunucuya baglanilamiyor' };
      const cases = [
        { answer: { ...healthy, uptime: 59 }, expect: { uptime: '0m 59s', text: 'Hazir' } },
        { answer: { ...healthy, uptime: 65 }, expect: { uptime: '1m 5s' } },
        { answer: { ...healthy, uptime: 3600 }, expect: { uptime: '1h 0m 0s' } },
        { answer: { ...healthy, uptime: 3725 }, expect: { uptime: '1h 2m 5s' } },
        { answer: { ...healthy, uptime: 90061 }, expect: { uptime: '25h 1m 1s' } },
        // No "uptime" member: the field keeps what it had.
        { answer: healthy, expect: { uptime: '-', handle: '0x0000BEEF', connection: 'Bagli' } },
        {
          answer: { ...noLibrary, uptime: 1 },
          expect: {
            dot: 'status-dot error',
            text: 'DLL yuklenemedi',
            dll: 'Yuklenemedi',
            dllColour: colours.red,
            handle: '-',
            handleColour: colours.secondary,
            connection: 'Bagli degil',
            connectionColour: colours.orange,
          },
        },
        {
          answer: { ...noLibrary, dllLoaded: true, deviceHandle: 'not acquired', uptime: 1 },
          expect: {
            dot: 'status-dot unhealthy',
            text: 'DLL yuklendi, cihaz bagli degil',
            handle: 'not acquired',
            handleColour: colours.secondary,
            connection: 'Bagli degil',
          },
        },
        // "Bagli" needs a handle to show as well as the health flag.
        { answer: { ...healthy, deviceHandle: '', uptime: 1 }, expect: { handle: '-', connection: 'Bagli degil' } },
        { raw: '<html>not json</html>', expect: { ...error, dll: '-', uptime: '-' } },
        { raw: 'null', expect: error },
        { raw: '{}', status: 500, expect: error },
      ];
      let current;
      await page.route('**/api/status', (route) =>
        route.fulfill({
          status: current.status ?? 200,
          contentType: 'application/json',
          body: current.raw ?? JSON.stringify(current.answer),
        }),
      );
      await page.routeWebSocket('**/ws/logs', () => {});
      for (const c of cases) {
        current = c;
        await page.goto(bridge.url + '/');
        await waitForStatus(page, c.expect).catch((err) => {
          err.message = `${c.raw ?? JSON.stringify(c.answer)}: ${err.message}`;
          throw err;
        });
      }
    }));

  test('reconnect: POST /api/init without a body, "Baglaniyor..." while busy, then the status at once', () =>
    withPage(browser, async (page) => {
      // With the clock held, the 3-second poll never fires: every status request after the first comes
      // from the button.
      await page.clock.install();
      const statusRequests = [];
      page.on('request', (r) => new URL(r.url()).pathname === '/api/status' && statusRequests.push(r));
      const init = new Promise((resolve) => page.route('**/api/init', resolve));

      await page.goto(bridge.url + '/');
      await waitForStatus(page, { text: 'Hazir' });
      assert.equal(statusRequests.length, 1);

      const restored = { disabled: false, text: 'Yeniden Baglan', icons: 1, title: 'Cihazi yeniden baslat' };
      await page.click('#btn-reconnect');
      const route = await init;
      assert.equal(route.request().method(), 'POST');
      assert.equal(route.request().postData(), null);
      assert.deepEqual(await reconnectButton(page), {
        disabled: true,
        text: 'Baglaniyor...',
        icons: 0,
        title: 'Cihazi yeniden baslat',
      });
      await route.continue();
      await page.waitForFunction(() => !document.getElementById('btn-reconnect').disabled);
      assert.deepEqual(await reconnectButton(page), restored);
      assert.equal(statusRequests.length, 2);
      await waitForStatus(page, { dot: 'status-dot healthy', text: 'Hazir' });

      // A failed request restores the button just the same.
      await page.unroute('**/api/init');
      await page.route('**/api/init', (r) => r.abort());
      await page.click('#btn-reconnect');
      await page.waitForFunction(() => !document.getElementById('btn-reconnect').disabled);
      assert.deepEqual(await reconnectButton(page), restored);
    }));
});

test('interface-less start-up: orange, the start-up error in orange; reconnect acquires the interface', async () => {
  // The first interface creation fails, as a register that is switched off at start-up would.
  const bridge = await Bridge.create({
    devicesim: { faults: [{ export: 'Json_FP3_CreateInterface', rc: 0xf003, times: 1 }] },
  });
  try {
    await bridge.start();
    const answer = await bridge.getJSON('/api/status');
    assert.equal(answer.initError, 'CreateInterface returned 0x0000F003');
    await withPage(browser, async (page) => {
      await page.goto(bridge.url + '/');
      await waitForStatus(page, {
        dot: 'status-dot unhealthy',
        dotColour: colours.orange,
        text: 'DLL yuklendi, cihaz bagli degil',
        dll: 'Yuklendi',
        dllColour: colours.green,
        handle: 'not acquired',
        handleColour: colours.secondary,
        connection: 'CreateInterface returned 0x0000F003',
        connectionColour: colours.orange,
      });
      await page.waitForSelector('.log-line');
      await screenshot(page, 'interface-less');

      await page.click('#btn-reconnect');
      await waitForStatus(page, {
        dot: 'status-dot healthy',
        text: 'Hazir',
        connection: 'Bagli',
        connectionColour: colours.green,
      });
    });
  } finally {
    await bridge.dispose();
  }
});

test('library-less start-up: red, the load error as status, "Yuklenemedi"; reconnect is refused', async () => {
  const bridge = await Bridge.create({ dllPath: 'dlls/missing/libnothere.so' });
  try {
    await bridge.start();
    const answer = await bridge.getJSON('/api/status');
    assert.ok(answer.dllError, 'the bridge reports why the library did not load');
    await withPage(browser, async (page) => {
      await page.goto(bridge.url + '/');
      const expected = {
        dot: 'status-dot error',
        dotColour: colours.red,
        text: answer.dllError,
        dll: 'Yuklenemedi',
        dllColour: colours.red,
        handle: '-',
        handleColour: colours.secondary,
        connection: answer.initError || 'Bagli degil',
        connectionColour: colours.orange,
      };
      await waitForStatus(page, expected);
      await page.waitForSelector('.log-line');
      await screenshot(page, 'library-less');

      const init = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/init');
      await page.click('#btn-reconnect');
      assert.equal((await init).status(), 503);
      await page.waitForFunction(() => !document.getElementById('btn-reconnect').disabled);
      assert.equal((await reconnectButton(page)).text, 'Yeniden Baglan');
      await waitForStatus(page, expected);
    });
  } finally {
    await bridge.dispose();
  }
});

test('bridge away: red, "Sunucuya baglanilamiyor", one WebSocket attempt per close; back by itself', async () => {
  const bridge = await Bridge.create();
  try {
    await bridge.start();
    await withPage(browser, async (page) => {
      // Records every WebSocket the page opens.
      await page.addInitScript(() => {
        const Native = window.WebSocket;
        window.wsAttempts = [];
        window.WebSocket = class extends Native {
          constructor(...args) {
            super(...args);
            window.wsAttempts.push(performance.now());
          }
        };
      });
      await page.goto(bridge.url + '/');
      const healthy = await waitForStatus(page, { text: 'Hazir', ws: 'ws-indicator connected' });

      await bridge.stop();
      const kept = await readStatus(page);
      const gone = await page.evaluate(() => performance.now());
      const goneAt = Date.now();
      await waitForStatus(
        page,
        {
          dot: 'status-dot error',
          dotColour: colours.red,
          text: 'Sunucuya baglanilamiyor',
          ws: 'ws-indicator disconnected',
          wsColour: colours.red,
          // What the bridge last said stays on screen.
          dll: healthy.dll,
          handle: healthy.handle,
          connection: healthy.connection,
          uptime: kept.uptime,
        },
        { timeout: 8000 },
      );
      await screenshot(page, 'unreachable');

      // Every refused attempt ends in an error and then a close: each close must lead to one new attempt,
      // about two seconds later, never two.
      await page.waitForTimeout(Math.max(0, 7500 - (Date.now() - goneAt)));
      const attempts = await page.evaluate((since) => window.wsAttempts.filter((t) => t > since), gone);
      const gaps = attempts.slice(1).map((t, i) => Math.round(t - attempts[i]));
      assert.ok(attempts.length >= 2 && attempts.length <= 4, `attempts in 7.5 s: ${attempts.length}`);
      assert.ok(
        gaps.every((g) => g >= 1900),
        `gaps between attempts: ${gaps.join(', ')} ms`,
      );

      await bridge.start();
      await waitForStatus(
        page,
        { dot: 'status-dot healthy', text: 'Hazir', ws: 'ws-indicator connected', connection: 'Bagli' },
        { timeout: 10000 },
      );
    });
  } finally {
    await bridge.dispose();
  }
});
