// Drives the admin panel of a running server in headless Chromium.
// Usage: node panel_browser.cjs <admin base URL> <password> <channel source URL> <screenshot dir>
// Environment: PANEL_PLAYWRIGHT (path of the playwright-core package), PANEL_CHROMIUM (browser).
'use strict';
const path = require('path');
const { chromium } = require(process.env.PANEL_PLAYWRIGHT);

const [base, password, sourceUrl, shots] = process.argv.slice(2);
const channel = 'panel-test';

function step(text) {
  console.log(`step: ${text}`);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.PANEL_CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(15000);
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
  try {
    step('the panel without a login goes to the login page');
    await page.goto(`${base}/admin/channels`);
    await page.waitForURL(`${base}/admin/login`);
    await page.getByRole('button', { name: 'Log in' }).waitFor();

    step('a wrong password shows the API message');
    await page.getByLabel('Username').fill('admin');
    await page.getByLabel('Password').fill('not-the-password');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('alert').filter({ hasText: 'Invalid credentials' }).waitFor();
    await shot('login');

    step('log in');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${base}/admin/channels`);
    await page.getByRole('heading', { name: 'Channels' }).waitFor();
    await page.getByText('No channels yet.').waitFor();

    step('add a channel; the form states the name rule where the name is typed');
    await page.getByRole('button', { name: 'Add channel' }).click();
    await page.locator('label.field', { has: page.getByRole('textbox', { name: /^Name/ }) })
      .getByText('2 to 15 characters: letters, digits, _ or -').waitFor();
    await page.getByLabel('Name').fill(channel);
    await page.getByLabel('Title').fill('Panel test channel');
    await page.getByLabel('Source URLs').fill(sourceUrl);
    await page.getByLabel('Record archive').check();
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.waitForURL(`${base}/admin/channels`);
    const row = page.locator('tr', { hasText: channel });
    await row.waitFor();

    step('the channel becomes active with its stream information');
    await row.locator('.badge', { hasText: /^active$/ }).waitFor({ timeout: 30000 });
    await row.locator('.stream-info', { hasText: /320x240 .*h264/ }).waitFor({ timeout: 30000 });
    await shot('channels');

    step('adding it again shows the API error');
    await page.getByRole('button', { name: 'Add channel' }).click();
    await page.getByLabel('Name').fill(channel);
    await page.getByLabel('Source URLs').fill(sourceUrl);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: /already exists.*HTTP 400/ }).waitFor();
    await shot('add-error');
    await page.getByRole('button', { name: 'Cancel' }).click();

    step('disable and enable it');
    await row.getByRole('button', { name: 'Disable' }).click();
    await row.locator('.badge', { hasText: 'disabled' }).waitFor();
    await row.getByRole('button', { name: 'Enable' }).click();
    await row.getByRole('button', { name: 'Disable' }).waitFor();

    step('the edit form does not let the name change');
    await row.getByRole('button', { name: 'Edit', exact: true }).click();
    await page.getByRole('heading', { name: `Edit channel ${channel}` }).waitFor();
    const nameField = page.getByLabel('Name');
    if (!(await nameField.isDisabled())) throw new Error('the name field of the edit form is editable');
    if ((await nameField.inputValue()) !== channel) throw new Error('the edit form shows another name');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForURL(`${base}/admin/channels`);

    step('read its logs');
    await row.getByRole('link', { name: 'Logs' }).click();
    await page.waitForURL(`${base}/admin/logs/channel/${channel}`);
    await page.getByRole('heading', { name: 'Channel logs' }).waitFor();
    await page.locator('tbody tr').first().waitFor();
    await shot('channel-logs');

    step('hours back takes whole hours only');
    const hoursField = page.getByLabel('Hours back');
    await hoursField.fill('2.5');
    await hoursField.blur();
    if ((await hoursField.inputValue()) !== '2') throw new Error(`hours back kept ${await hoursField.inputValue()}`);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForLoadState('networkidle');
    if (await page.getByRole('alert').count()) throw new Error(`refresh failed: ${await page.getByRole('alert').first().innerText()}`);

    step('the other main pages');
    for (const [link, heading, name, tables] of [
      ['System', 'System now', 'system', false],
      ['Viewer sessions', 'Viewer sessions', 'sessions', false],
      ['Settings', 'Settings', 'settings', true],
      ['Traffic', 'Traffic', 'traffic', true],
      ['Cluster', 'Cluster status', 'cluster', true],
    ]) {
      await page.locator('nav').getByRole('link', { name: link, exact: true }).click();
      await page.getByRole('heading', { name: heading, exact: true }).waitFor();
      await page.waitForLoadState('networkidle');
      if (tables) {
        // Replies are shown as tables, never as raw JSON.
        await page.locator('main table').first().waitFor();
        const raw = await page.locator('pre.json').count();
        if (raw) throw new Error(`${link}: ${raw} replies shown as raw JSON`);
      }
      await shot(name);
    }

    step('the System page is a table with units, and every chart names its unit');
    await page.locator('nav').getByRole('link', { name: 'System', exact: true }).click();
    const systemNow = page.locator('table.system-now');
    await systemNow.waitFor();
    if (await page.locator('pre.json').count()) throw new Error('the System page shows raw JSON');
    const figure = async (name) => (await systemNow.locator('tr', { has: page.getByRole('rowheader', { name, exact: true }) }).locator('td').innerText()).trim();
    const expectFigure = async (name, pattern) => {
      const text = await figure(name);
      if (!pattern.test(text)) throw new Error(`System page: ${name} shows "${text}"`);
    };
    await expectFigure('CPU', /^\d{1,3}\.\d %$/);
    await expectFigure('Memory', /^\d+(\.\d)? [KMGT]?i?B of \d+(\.\d)? [KMGT]?i?B \(\d{1,3}\.\d %\)$/);
    await expectFigure('Network in (host)', /^\d+\.\d\d Mbit\/s$/);
    await expectFigure('Server traffic in', /^\d+\.\d\d Mbit\/s, \d+(\.\d)? [KMGT]?i?B in total$/);
    await expectFigure('Uptime', /^(\d+d )?\d\d:\d\d:\d\d$/);
    // The channel runs: the server counts what comes in, and the rate is not stuck at 0.
    await page.waitForFunction(async () => {
      const r = await fetch('/api/traffic/stats', { credentials: 'include' });
      const j = await r.json();
      return j.total_incoming_bytes > 0 && j.incoming_rate_mbps > 0;
    }, null, { timeout: 60000, polling: 1000 });
    const titles = page.locator('.u-title');
    await titles.first().waitFor({ timeout: 60000 });
    for (const t of await titles.allInnerTexts()) {
      if (!/\((%|MiB|GiB|Mbit\/s)\)$/.test(t)) throw new Error(`chart "${t}" names no unit`);
    }
    await shot('system-table');

    step('the archive map is a table with a time bar');
    await page.goto(`${base}/admin/archive/${channel}`);
    await page.getByRole('heading', { name: `Archive map of ${channel}` }).waitFor();
    await page.waitForLoadState('networkidle');
    const mapCard = page.locator('.card', { has: page.getByRole('heading', { name: `Archive map of ${channel}` }) });
    await mapCard.locator('table').first().waitFor({ timeout: 60000 });
    if (await mapCard.locator('pre.json').count()) throw new Error('the archive map is shown as raw JSON');
    await mapCard.locator('.timebar .recorded').first().waitFor({ timeout: 60000 });
    await shot('archive');

    step('delete the channel');
    await page.locator('nav').getByRole('link', { name: 'Channels', exact: true }).click();
    await row.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('No channels yet.').waitFor();

    step('log out');
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.waitForURL(`${base}/admin/login`);
    await page.goto(`${base}/admin/channels`);
    await page.waitForURL(`${base}/admin/login`);

    if (consoleErrors.length) throw new Error(`script errors in the page: ${consoleErrors.join('; ')}`);
    console.log('panel: all steps passed');
  } catch (e) {
    await shot('failure').catch(() => {});
    console.error(`panel: failed: ${e && e.stack ? e.stack : e}`);
    process.exitCode = 1;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
