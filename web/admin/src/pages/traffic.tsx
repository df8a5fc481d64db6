import { get, post } from '../api';
import { Card, Status, ValueTable, confirmed, useAction, useLoad } from '../ui';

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
      {stats.data !== undefined && <ValueTable value={stats.data} />}
    </Card>
  );
}
