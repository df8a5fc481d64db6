// The cluster views: status, assignments, validation, node health, logs and manual assignment.
import { useState } from 'preact/hooks';
import { del, enc, get, post } from '../api';
import { wholeHours } from './logs';
import { Card, Field, Status, ValueTable, describeReply, useAction, useLoad } from '../ui';

export function ClusterPage() {
  const status = useLoad(() => get('cluster/status'), [], 10000);
  const assignments = useLoad(() => get('cluster/assignments'), []);
  const action = useAction();
  const [result, setResult] = useState<unknown>(undefined);
  const [stream, setStream] = useState('');
  const [node, setNode] = useState('');
  const [hours, setHours] = useState(1);
  const show = (fn: () => Promise<unknown>) => action.run(async () => setResult(await fn()), () => '');
  const change = (fn: () => Promise<unknown>) => action.run(fn, describeReply).then(assignments.reload);
  return (
    <>
      <Card title="Cluster status">
        <Status error={status.error} />
        {status.data !== undefined && <ValueTable value={status.data} />}
      </Card>
      <Card title="Assignments">
        <Status error={assignments.error} />
        {assignments.data !== undefined && <ValueTable value={assignments.data} />}
        <div class="inline">
          <Field label="Channel">
            <input value={stream} onInput={(e) => setStream(e.currentTarget.value)} />
          </Field>
          <Field label="Node">
            <input value={node} onInput={(e) => setNode(e.currentTarget.value)} />
          </Field>
          <button disabled={action.busy} onClick={() => change(() => post('cluster/assign', { stream_name: stream, target_node: node }))}>
            Assign
          </button>
          <button class="secondary" disabled={action.busy} onClick={() => change(() => del(`cluster/unassign/${enc(stream)}`))}>
            Unassign
          </button>
        </div>
      </Card>
      <Card title="Checks and logs">
        <div class="inline">
          <button class="secondary" disabled={action.busy} onClick={() => show(() => get('cluster/validate'))}>
            Validate assignments
          </button>
          <button class="secondary" disabled={action.busy || !node} onClick={() => show(() => get(`cluster/health/${enc(node)}`))}>
            Node health
          </button>
          <button class="secondary" disabled={action.busy} onClick={() => show(() => get('cluster/info'))}>
            Node information
          </button>
          <Field label="Hours">
            <input type="number" min={1} step={1} value={hours} onChange={(e) => {
              const h = wholeHours(e.currentTarget.value);
              e.currentTarget.value = String(h);
              setHours(h);
            }} />
          </Field>
          <button class="secondary" disabled={action.busy} onClick={() => show(() => post('cluster/logs', { hours }))}>
            Cluster logs
          </button>
        </div>
        <Status error={action.error} notice={action.notice} />
        {result !== undefined && <ValueTable value={result} />}
      </Card>
    </>
  );
}
