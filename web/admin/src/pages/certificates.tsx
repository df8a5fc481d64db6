// Certificate status and the certificate actions.
import { useState } from 'preact/hooks';
import { get, post } from '../api';
import { Card, Field, JsonView, Status, describeReply, useAction, useLoad } from '../ui';

export function CertificatesPage() {
  const status = useLoad(() => get('ssl/status'), []);
  const action = useAction();
  const [domain, setDomain] = useState('');
  const [email, setEmail] = useState('');
  const [staging, setStaging] = useState(true);
  const [certificate, setCertificate] = useState('');
  const [privateKey, setPrivateKey] = useState('');
  const [chain, setChain] = useState('');
  const run = (fn: () => Promise<unknown>) => action.run(fn, describeReply).then(status.reload);
  return (
    <>
      <Card
        title="Certificate"
        actions={
          <button class="secondary" disabled={action.busy} onClick={() => run(() => post('ssl/renew'))}>
            Renew now
          </button>
        }
      >
        <Status error={action.error || status.error} notice={action.notice} />
        {status.data !== undefined && <JsonView value={status.data} />}
      </Card>
      <Card title="Let's Encrypt">
        <form class="form" onSubmit={(e) => (e.preventDefault(), run(() => post('ssl/obtain', { domain, email, staging })))}>
          <Field label="Domain">
            <input value={domain} onInput={(e) => setDomain(e.currentTarget.value)} />
          </Field>
          <Field label="E-mail">
            <input value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
          </Field>
          <label class="check">
            <input type="checkbox" checked={staging} onChange={(e) => setStaging(e.currentTarget.checked)} />
            Staging (test certificates)
          </label>
          <div class="buttons">
            <button type="button" class="secondary" disabled={action.busy} onClick={() => run(() => post('ssl/validate-domain', { domain }))}>
              Check domain
            </button>
            <button type="submit" disabled={action.busy}>
              Obtain certificate
            </button>
          </div>
        </form>
      </Card>
      <Card title="Upload a certificate">
        <form
          class="form"
          onSubmit={(e) => (e.preventDefault(), run(() => post('ssl/upload-manual', { certificate, private_key: privateKey, chain: chain || null })))}
        >
          <Field label="Certificate (PEM)">
            <textarea rows={4} value={certificate} onInput={(e) => setCertificate(e.currentTarget.value)} />
          </Field>
          <Field label="Private key (PEM)">
            <textarea rows={4} value={privateKey} onInput={(e) => setPrivateKey(e.currentTarget.value)} />
          </Field>
          <Field label="Chain (PEM, optional)">
            <textarea rows={3} value={chain} onInput={(e) => setChain(e.currentTarget.value)} />
          </Field>
          <div class="buttons">
            <button type="submit" disabled={action.busy}>
              Upload
            </button>
          </div>
        </form>
      </Card>
    </>
  );
}
