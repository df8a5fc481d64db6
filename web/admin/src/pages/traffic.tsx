import { get, post } from '../api';
import { Card, NamedRows, Status, confirmed, formatBytes, useAction, useLoad } from '../ui';

export function TrafficPage() {
  const stats = useLoad(() => get('traffic/stats'), [], 5000);
  const action = useAction();
  const reset = () => {
    if (confirmed('Reset the traffic counters?')) action.run(() => post('traffic/reset'), (r) => r?.message || 'Traffic counters reset').then(stats.reload);
  };
  return (
    <Card
      title="Traffic"
      actions={
        <button class="danger" onClick={reset} disabled={action.busy}>
          Reset counters
        </button>
      }
    >
      <Status error={action.error || stats.error} notice={action.notice} />
      {stats.data !== undefined && <TrafficTable value={stats.data as TrafficReply} />}
    </Card>
  );
}

interface TrafficReply {
  total_incoming_bytes?: number;
  total_outgoing_bytes?: number;
  incoming_rate_mbps?: number;
  outgoing_rate_mbps?: number;
  session_start_time?: string;
  last_updated?: string;
}

const rate = (v: number | undefined) => (v === undefined || !isFinite(v) ? '—' : `${v.toFixed(2)} Mbit/s`);
const when = (t: string | undefined) => (t ? new Date(t).toLocaleString() : '—');

// The counters with their units; the totals count from the last reset.
function TrafficTable(props: { value: TrafficReply }) {
  const t = props.value;
  const rows: [string, string][] = [
    ['Incoming rate', rate(t.incoming_rate_mbps)],
    ['Outgoing rate', rate(t.outgoing_rate_mbps)],
    ['Received', formatBytes(t.total_incoming_bytes)],
    ['Sent', formatBytes(t.total_outgoing_bytes)],
    ['Counting since', when(t.session_start_time)],
    ['Updated', when(t.last_updated)],
  ];
  return <NamedRows rows={rows} />;
}
