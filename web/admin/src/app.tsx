// The panel's frame: login state, navigation and the page for the current path.
import { useEffect, useState } from 'preact/hooks';
import { ADMIN_PATH, APP_VERSION, get, post, whenLoggedOut } from './api';
import { Link, navigate, usePath } from './router';
import { ErrorBox, confirmed, useAction } from './ui';
import { LoginPage } from './pages/login';
import { ChannelsPage } from './pages/channels';
import { LogsPage } from './pages/logs';
import { SessionsPage } from './pages/sessions';
import { StatsPage } from './pages/stats';
import { ArchivePage } from './pages/archive';
import { SettingsPage } from './pages/settings';
import { TrafficPage } from './pages/traffic';
import { CertificatesPage } from './pages/certificates';
import { ClusterPage } from './pages/cluster';

const PAGES: { path: string; label: string; render: (rest: string[]) => any }[] = [
  { path: 'channels', label: 'Channels', render: (rest) => <ChannelsPage rest={rest} /> },
  { path: 'logs', label: 'Logs', render: (rest) => <LogsPage rest={rest} /> },
  { path: 'sessions', label: 'Viewer sessions', render: () => <SessionsPage /> },
  { path: 'stats', label: 'System', render: () => <StatsPage /> },
  { path: 'archive', label: 'Archive', render: (rest) => <ArchivePage rest={rest} /> },
  { path: 'traffic', label: 'Traffic', render: () => <TrafficPage /> },
  { path: 'settings', label: 'Settings', render: () => <SettingsPage /> },
  { path: 'certificates', label: 'Certificates', render: () => <CertificatesPage /> },
  { path: 'cluster', label: 'Cluster', render: () => <ClusterPage /> },
];

type AuthState = 'checking' | 'in' | 'out';

export function App() {
  const path = usePath();
  const [auth, setAuth] = useState<AuthState>('checking');
  const restart = useAction();

  useEffect(() => {
    whenLoggedOut(() => {
      setAuth('out');
      navigate('login', true);
    });
    get<{ authenticated: boolean }>('check_auth')
      .then((r) => setAuth(r.authenticated ? 'in' : 'out'))
      .catch(() => setAuth('out'));
  }, []);

  useEffect(() => {
    if (auth === 'out' && path !== 'login') navigate('login', true);
    if (auth === 'in' && (path === 'login' || path === '')) navigate('channels', true);
  }, [auth, path]);

  if (auth === 'checking') return <div class="center muted">Loading…</div>;
  if (auth === 'out' || path === 'login')
    return (
      <LoginPage
        onLoggedIn={() => {
          // A fresh load of the panel page brings the server's version and address with it.
          window.location.assign(`${ADMIN_PATH}channels`);
        }}
      />
    );

  const [first, ...rest] = path.split('/').filter(Boolean);
  const page = PAGES.find((p) => p.path === first) || PAGES[0];

  const logout = async () => {
    try {
      await post('logout');
    } catch {
      // Logged out either way once the cookie is gone.
    }
    setAuth('out');
    navigate('login', true);
  };
  const restartServer = () => {
    if (!confirmed('Restart the whole server? Every channel and viewer is interrupted.')) return;
    restart.run(() => post('restart_server'), (r) => (typeof r === 'string' ? r : r?.message || 'Restart requested'));
  };

  return (
    <div class="layout">
      <nav class="sidebar">
        <div class="brand">
          Pelorin <small>{APP_VERSION && `v${APP_VERSION}`}</small>
        </div>
        {PAGES.map((p) => (
          <Link key={p.path} to={p.path} class={p === page ? 'active' : ''}>
            {p.label}
          </Link>
        ))}
        <div class="grow" />
        <button class="secondary" onClick={restartServer} disabled={restart.busy}>
          Restart server
        </button>
        <button class="secondary" onClick={logout}>
          Log out
        </button>
      </nav>
      <main>
        <ErrorBox error={restart.error} />
        {restart.notice && <div class="notice">{restart.notice}</div>}
        {page.render(rest)}
      </main>
    </div>
  );
}
