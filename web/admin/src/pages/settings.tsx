// The settings form (a blank password keeps the current one), reload, information,
// the system token and the session notifications.
import { useEffect, useState } from 'preact/hooks';
import { get, post, put } from '../api';
import { Card, Field, Status, ValueTable, useAction, useLoad } from '../ui';

type Settings = Record<string, unknown>;

// Values written as lists of lines in the form, and values edited as JSON text.
const LINE_LISTS = new Set(['allowed_ips', 'api_notification_types', 'archive_path']);

export function SettingsPage() {
  const loaded = useLoad(() => get<Settings>('settings'), []);
  const [form, setForm] = useState<Settings>({});
  const [texts, setTexts] = useState<Record<string, string>>({});
  const save = useAction();
  useEffect(() => {
    if (!loaded.data) return;
    setForm({ ...loaded.data, admin_password: '' });
    const t: Record<string, string> = {};
    for (const [k, v] of Object.entries(loaded.data)) {
      if (Array.isArray(v) && LINE_LISTS.has(k)) t[k] = v.join('\n');
      else if (v !== null && typeof v === 'object') t[k] = JSON.stringify(v, null, 2);
      else if (Array.isArray(v)) t[k] = JSON.stringify(v, null, 2);
    }
    setTexts(t);
  }, [loaded.data]);

  const submit = async (e: Event) => {
    e.preventDefault();
    const body: Settings = { ...form };
    for (const [k, text] of Object.entries(texts)) {
      if (LINE_LISTS.has(k)) {
        body[k] = text
          .split('\n')
          .map((s) => s.trim())
          .filter(Boolean);
        continue;
      }
      try {
        body[k] = JSON.parse(text);
      } catch {
        save.setError(`${k}: not valid JSON`);
        return;
      }
    }
    const ok = await save.run(() => put('settings', body), () => 'Settings saved');
    if (ok) setForm({ ...form, admin_password: '' });
  };

  const original = loaded.data || {};
  return (
    <>
      <Card title="Settings">
        <Status error={save.error || loaded.error} notice={save.notice} />
        {loaded.data && (
          <form class="form settings" onSubmit={submit}>
            {Object.keys(original).map((k) => {
              const v = form[k];
              const orig = original[k];
              if (k in texts)
                return (
                  <Field key={k} label={k} hint={LINE_LISTS.has(k) ? 'One per line' : 'JSON'}>
                    <textarea rows={4} value={texts[k]} onInput={(e) => setTexts({ ...texts, [k]: e.currentTarget.value })} />
                  </Field>
                );
              if (typeof orig === 'boolean')
                return (
                  <label key={k} class="check">
                    <input type="checkbox" checked={!!v} onChange={(e) => setForm({ ...form, [k]: e.currentTarget.checked })} />
                    {k}
                  </label>
                );
              if (typeof orig === 'number')
                return (
                  <Field key={k} label={k}>
                    <input type="number" value={v as number} onInput={(e) => setForm({ ...form, [k]: Number(e.currentTarget.value) })} />
                  </Field>
                );
              return (
                <Field key={k} label={k} hint={k === 'admin_password' ? 'Leave blank to keep the current password' : orig === null ? 'Empty: not set' : undefined}>
                  <input
                    type={k === 'admin_password' ? 'password' : 'text'}
                    autocomplete={k === 'admin_password' ? 'new-password' : 'off'}
                    value={(v as string) ?? ''}
                    onInput={(e) => {
                      const text = e.currentTarget.value;
                      setForm({ ...form, [k]: orig === null && text === '' ? null : text });
                    }}
                  />
                </Field>
              );
            })}
            <div class="buttons">
              <button type="submit" disabled={save.busy}>
                Save settings
              </button>
            </div>
          </form>
        )}
      </Card>
      <SettingsFile />
      <SystemToken />
      <Notifications />
    </>
  );
}

function SettingsFile() {
  const info = useLoad(() => get('settings/info'), []);
  const reload = useAction();
  return (
    <Card
      title="Settings file"
      actions={
        <button class="secondary" disabled={reload.busy} onClick={() => reload.run(() => post('settings/reload'), (r) => r?.message || 'Settings reloaded').then(info.reload)}>
          Reload settings.json
        </button>
      }
    >
      <Status error={reload.error || info.error} notice={reload.notice} />
      {info.data !== undefined && <ValueTable value={info.data} />}
    </Card>
  );
}

function SystemToken() {
  const [token, setToken] = useState('');
  const action = useAction();
  return (
    <Card
      title="System token"
      actions={
        <button class="secondary" disabled={action.busy} onClick={() => action.run(async () => setToken((await get<{ system_token: string }>('system_token')).system_token))}>
          Show token
        </button>
      }
    >
      <Status error={action.error} />
      {token && <code class="token">{token}</code>}
    </Card>
  );
}

function Notifications() {
  const stats = useLoad(() => get('admin/api-notifications-stats'), []);
  const test = useAction();
  return (
    <Card
      title="Session notifications"
      actions={
        <button class="secondary" disabled={test.busy} onClick={() => test.run(() => post('admin/test-api-notifications'), (r) => r?.message || JSON.stringify(r))}>
          Send test notification
        </button>
      }
    >
      <Status error={test.error || stats.error} notice={test.notice} />
      {stats.data !== undefined && <ValueTable value={stats.data} />}
    </Card>
  );
}
