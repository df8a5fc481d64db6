// Viewer sessions from /api/sessions, with blocking through /api/toggle_session.
import { post, get } from '../api';
import { Link } from '../router';
import { Card, DataTable, Status, formatBytes, useAction, useLoad } from '../ui';

interface Session {
  session_id: string;
  stream_name: string;
  token: string;
  start_time: string;
  active: boolean;
  bytes_downloaded: number;
  last_activity: string;
  ip: string;
  blocked: boolean;
  user_agent: string | null;
  request_type: string;
  duration: number;
}

export function SessionsPage() {
  const list = useLoad(() => get<{ active_clients: number; total_clients: number; sessions: Session[] }>('sessions'), [], 5000);
  const action = useAction();
  const toggle = (s: Session) =>
    action.run(() => post('toggle_session', { stream_name: s.stream_name, session_id: s.session_id })).then(() => list.reload());
  return (
    <Card title="Viewer sessions" actions={<button onClick={list.reload}>Refresh</button>}>
      <Status error={action.error || list.error} notice={action.notice} />
      {list.data && (
        <>
          <p>
            {list.data.active_clients} active of {list.data.total_clients} sessions
          </p>
          <DataTable
            rows={list.data.sessions as any}
            empty="No viewer sessions."
            columns={[
              { key: 'session_id', label: 'Session', render: (s: Session) => <Link to={`logs/session/${encodeURIComponent(s.session_id)}`}>{s.session_id}</Link> },
              { key: 'stream_name', label: 'Channel' },
              { key: 'ip', label: 'Client' },
              { key: 'request_type', label: 'Type' },
              { key: 'start_time', label: 'Started' },
              { key: 'last_activity', label: 'Last activity' },
              { key: 'bytes_downloaded', label: 'Delivered', render: (s: Session) => formatBytes(s.bytes_downloaded) },
              { key: 'user_agent', label: 'User agent' },
              { key: 'state', label: 'State', render: (s: Session) => (s.blocked ? 'blocked' : s.active ? 'active' : 'ended') },
              {
                key: 'actions',
                label: '',
                render: (s: Session) => (
                  <button class={s.blocked ? 'small' : 'small danger'} onClick={() => toggle(s)} disabled={action.busy}>
                    {s.blocked ? 'Unblock' : 'Block'}
                  </button>
                ),
              },
            ]}
          />
        </>
      )}
    </Card>
  );
}
