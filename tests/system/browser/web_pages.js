// Drives Debian's chromium through the phone's web pages with Playwright's
// library (its own browser download is never used). Usage:
//   node web_pages.js BASE_URL OUT_DIR SCENARIO
// Prints one JSON object with what the pages showed; exits 2 when the
// library or the browser is missing, 1 on any other failure.
'use strict';
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.log(JSON.stringify({ missing: 'playwright-core' }));
  process.exit(2);
}
const fs = require('fs');
const [base, out, scenario] = process.argv.slice(2);
const browserPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
if (!browserPath) {
  console.log(JSON.stringify({ missing: 'chromium' }));
  process.exit(2);
}

// Opens a page, fills the fields (id -> value; a select takes the option
// value), submits with the named button and reloads; returns the values the
// reloaded page shows for those fields.
async function fillSubmitReload(page, path, fields, button) {
  await page.goto(base + path);
  for (const [id, value] of Object.entries(fields)) {
    const tag = await page.$eval('#' + id, (e) => e.tagName);
    if (tag === 'SELECT') await page.selectOption('#' + id, value);
    else await page.fill('#' + id, value);
  }
  await Promise.all([page.waitForNavigation(), page.click('button[name="' + button + '"]')]);
  await page.goto(base + path);
  const shown = {};
  for (const id of Object.keys(fields)) shown[id] = await page.$eval('#' + id, (e) => e.value);
  return shown;
}

const scenarios = {
  async settings(page) {
    const result = {};
    result.identity = await fillSubmitReload(page, 'line1.htm',
      { user_realname1: 'Alice Example', user_mailbox1: '*97', user_transport1: 'udp' }, 'SETTINGS');
    result.password_field = await page.$eval('#user_pass1', (e) => e.value);
    result.network = await fillSubmitReload(page, 'network.htm', { phone_name: 'desk-42' }, 'SETTINGS');
    result.audio = await fillSubmitReload(page, 'audio.htm', { vol_speaker: '5', ring_sound: 'Ringer3' }, 'SETTINGS');
    return result;
  },
  // The network page saved as it is shown, as a user who changes nothing
  // presses Save: the browser posts every field it sends (the checked
  // radios, the text fields). Returns the body it posted.
  async savenetwork(page) {
    let posted = null;
    page.on('request', (r) => { if (r.method() === 'POST') posted = r.postData(); });
    await page.goto(base + 'network.htm');
    await Promise.all([page.waitForNavigation(), page.click('button[name="SETTINGS"]')]);
    return { posted };
  },
  async status(page) {
    await page.goto(base + 'status.htm');
    const row = await page.$eval('#registrations tr:nth-child(2)', (e) => e.innerText);
    return { row, title: await page.title() };
  },
  async addressbook(page) {
    await page.goto(base + 'adr.htm');
    return {
      book: await page.$eval('#phonebook', (e) => e.innerText),
      scripts: await page.$$eval('#phonebook script', (s) => s.length),
      ran: await page.evaluate(() => window.__ran === 1),
    };
  },
  async calllists(page) {
    let dialogs = 0;
    page.on('dialog', (d) => { dialogs++; d.dismiss(); });
    await page.goto(base + 'calls.htm');
    return {
      missed: await page.$eval('#missed', (e) => e.innerText),
      received: await page.$eval('#received', (e) => e.innerText),
      scripts: await page.$$eval('table.list script', (s) => s.length),
      ran: await page.evaluate(() => window.__ran === 1),
      dialogs,
    };
  },
  async screenshots(page, browser) {
    const pages = ['index.htm', 'status.htm', 'line1.htm', 'adr.htm', 'network.htm', 'pcap.htm'];
    const sizes = { desktop: { width: 1280, height: 860 }, phone: { width: 390, height: 844 } };
    const files = [];
    for (const [name, viewport] of Object.entries(sizes)) {
      const context = await browser.newContext({ viewport, deviceScaleFactor: 1, isMobile: name === 'phone' });
      const p = await context.newPage();
      for (const path of pages) {
        await p.goto(base + path);
        const file = out + '/' + path.replace('.htm', '') + '-' + name + '.png';
        await p.screenshot({ path: file, fullPage: false });
        files.push(file);
      }
      if (name === 'phone') {
        // The menu opens behind its button on a small screen.
        await p.goto(base + 'index.htm');
        await p.click('label.menu-button');
        const file = out + '/menu-phone.png';
        await p.screenshot({ path: file });
        files.push(file);
        files.push('menu visible: ' + (await p.isVisible('nav.menu a[href="network.htm"]')));
      }
      await context.close();
    }
    return { files };
  },
};

(async () => {
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    const result = await scenarios[scenario](page, browser);
    console.log(JSON.stringify(result));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.log(JSON.stringify({ error: String(e && e.stack || e) }));
  process.exit(1);
});
