// Creates a connection or edits a saved one. A new connection starts from a
// PostgreSQL URL on the clipboard when there is one.
import './ConnectionEditor.css';

import { useEffect, useRef, useState } from 'react';
import type { Control } from 'react-hook-form';

import { configManager, saveSetting } from '../../core/settings/configManager';
import type { DatabaseConnection } from '../../core/settings/document';
import { shell } from '../../core/bridge/shell';
import { Button } from '../../controls/Button';
import { connectionTestSummary, testConnection, type ConnectionTestOutcome } from '../../core/worker/connectionTest';
import {
  connectionFromUrl,
  connectionRecord,
  connectionSchema,
  defaultConnectionValues,
  savedConnections,
  valuesOf,
  type ConnectionFormValues,
  type ConnectionValues,
} from './connectionValues';
import { Form, FormControl, FormField, FormItem, FormLabel, FormMessage, useZodForm } from '../../controls/Form';
import { Switch } from '../../controls/Switch';
import { useReportUnsavedChanges } from './unsavedChanges';
import { Input, type InputKind } from '../../controls/TextBox';
import { SshTunnelFields } from './SshTunnelFields';

// A clipboard that cannot be read counts as one without a URL; the user is not told.
export async function readConnectionFromClipboard(): Promise<ConnectionValues | null> {
  try {
    const text = await shell.clipboard.readText();
    return typeof text === 'string' ? connectionFromUrl(text) : null;
  } catch {
    return null;
  }
}

export interface ConnectionEditorProps {
  database: DatabaseConnection | null;
  onComplete: () => void;
}

// Draws nothing until the starting values are known, so that the boxes never
// change under the user's hands.
export function ConnectionEditor({ database, onComplete }: ConnectionEditorProps) {
  const initial = useInitialValues(database);
  if (initial === null) return null;
  return <ConnectionForm key={database?.id ?? ''} initial={initial} editing={database} onComplete={onComplete} />;
}

function useInitialValues(database: DatabaseConnection | null): ConnectionValues | null {
  const creating = database === null;
  const [fromClipboard, setFromClipboard] = useState<ConnectionValues | null>(null);
  useEffect(() => {
    if (!creating) return;
    let current = true;
    void readConnectionFromClipboard().then((values) => {
      if (current) setFromClipboard(values ?? defaultConnectionValues());
    });
    return () => {
      current = false;
    };
  }, [creating]);
  return database === null ? fromClipboard : valuesOf(database);
}

// The port box holds text; the schema turns it into a number on save.
function formValuesOf(values: ConnectionValues): ConnectionFormValues {
  return { ...values, port: String(values.port), ssh: { ...values.ssh, port: String(values.ssh.port) } };
}

type FormControlOf = Control<ConnectionFormValues, unknown, ConnectionValues>;

interface TextFieldProps {
  control: FormControlOf;
  name: 'label' | 'host' | 'port' | 'user' | 'password' | 'database' | 'service' | 'sslKeyPassword';
  label: string;
  placeholder: string;
  kind?: InputKind;
  inputMode?: 'numeric';
  technical?: boolean;
  className?: string;
}

function TextField({ control, name, label, placeholder, kind = 'text', inputMode, technical = false, className }: TextFieldProps) {
  return (
    <FormField
      control={control}
      name={name}
      render={({ field }) => (
        <FormItem className={className}>
          <FormLabel>{label}</FormLabel>
          <FormControl>
            <Input
              kind={kind}
              inputMode={inputMode}
              technical={technical}
              placeholder={placeholder}
              {...field}
              value={String(field.value)}
            />
          </FormControl>
          <FormMessage />
        </FormItem>
      )}
    />
  );
}

interface SwitchFieldProps {
  control: FormControlOf;
  name: 'ssl' | 'allowChanges' | 'confirmChanges';
  label: string;
}

function SwitchField({ control, name, label }: SwitchFieldProps) {
  return (
    <FormField
      control={control}
      name={name}
      render={({ field }) => (
        <FormItem className="connection-editor__switch">
          <FormLabel>{label}</FormLabel>
          <FormControl>
            <Switch ref={field.ref} checked={field.value} onCheckedChange={field.onChange} onBlur={field.onBlur} />
          </FormControl>
          <FormMessage />
        </FormItem>
      )}
    />
  );
}

// PostgreSQL's verify-full: the server's certificate must come from the CA and name the host.
function VerifyField({ control }: { control: FormControlOf }) {
  return (
    <FormField
      control={control}
      name="sslMode"
      render={({ field }) => (
        <FormItem className="connection-editor__switch">
          <FormLabel>Verify the server's certificate and name (verify-full)</FormLabel>
          <FormControl>
            <Switch
              ref={field.ref}
              checked={field.value === 'verify-full'}
              onCheckedChange={(verify) => field.onChange(verify ? 'verify-full' : 'require')}
              onBlur={field.onBlur}
            />
          </FormControl>
          <FormMessage />
        </FormItem>
      )}
    />
  );
}

interface FileFieldProps {
  control: FormControlOf;
  name: 'sslRootCert' | 'sslCert' | 'sslKey';
  label: string;
  placeholder: string;
  dialogTitle: string;
}

// Certificate files are picked in the system's file dialog; the page only
// keeps their paths (the worker's libpq reads the files).
function FileField({ control, name, label, placeholder, dialogTitle }: FileFieldProps) {
  return (
    <FormField
      control={control}
      name={name}
      render={({ field }) => (
        <FormItem className="connection-editor__ca">
          <FormLabel>{label}</FormLabel>
          <div className="connection-editor__ca-row">
            <FormControl>
              <Input technical placeholder={placeholder} {...field} />
            </FormControl>
            <Button
              type="button"
              aria-label={dialogTitle}
              onClick={() => {
                void shell.dialog
                  .open({ title: dialogTitle })
                  .then((path) => {
                    if (typeof path === 'string') field.onChange(path);
                  })
                  .catch(() => {});
              }}
            >
              Choose…
            </Button>
          </div>
          <FormMessage />
        </FormItem>
      )}
    />
  );
}

type TestState = { kind: 'idle' } | { kind: 'testing' } | { kind: 'done'; outcome: ConnectionTestOutcome; allowChanges: boolean };

// Tests the form's values as they stand, saved or not; the last test's answer
// stays until the next one.
function useConnectionTest(editingId: string | null) {
  const [state, setState] = useState<TestState>({ kind: 'idle' });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const run = (values: ConnectionValues) => {
    setState({ kind: 'testing' });
    const connection = connectionRecord(editingId ?? '', values);
    void testConnection(connection)
      .catch((error: unknown): ConnectionTestOutcome => ({ ok: false, text: error instanceof Error ? error.message : String(error) }))
      .then((outcome) => {
        if (mounted.current) setState({ kind: 'done', outcome, allowChanges: values.allowChanges });
      });
  };
  return { state, run };
}

function ConnectionTestResult({ state }: { state: TestState }) {
  if (state.kind === 'idle') return null;
  if (state.kind === 'testing') {
    return (
      <div className="connection-editor__test" role="status">
        Testing…
      </div>
    );
  }
  const { outcome } = state;
  return (
    <div
      className={`connection-editor__test connection-editor__test--${outcome.ok ? 'ok' : 'failed'}`}
      role="status"
      aria-label="Connection test"
    >
      {outcome.ok ? connectionTestSummary(outcome, state.allowChanges).map((line) => <p key={line}>{line}</p>) : <p>{outcome.text}</p>}
    </div>
  );
}

interface ConnectionFormProps {
  initial: ConnectionValues;
  editing: DatabaseConnection | null;
  onComplete: () => void;
}

function ConnectionForm({ initial, editing, onComplete }: ConnectionFormProps) {
  const form = useZodForm(connectionSchema, formValuesOf(initial));
  const { control } = form;
  useReportUnsavedChanges(form.formState.isDirty);
  const ssl = form.watch('ssl');
  const sslMode = form.watch('sslMode');
  const allowChanges = form.watch('allowChanges');
  const sshEnabled = form.watch('ssh.enabled');
  const sshAuth = form.watch('ssh.auth');
  const connectionTest = useConnectionTest(editing?.id ?? null);

  // The list read now is the base; the screen moves on without waiting for the file.
  const save = (values: ConnectionValues) => {
    const databases = savedConnections(configManager.get('databases'), editing, values, Date.now());
    saveSetting('databases', databases);
    onComplete();
  };

  return (
    <Form {...form}>
      <form className="connection-editor" onSubmit={form.handleSubmit(save)}>
        <TextField control={control} name="label" label="Nickname" placeholder="Production" />
        <div className="connection-editor__row">
          <TextField
            control={control}
            name="host"
            label="Host"
            placeholder="localhost"
            technical
            className="connection-editor__host"
          />
          <TextField
            control={control}
            name="port"
            label="Port"
            placeholder="5432"
            inputMode="numeric"
            className="connection-editor__port"
          />
        </div>
        <TextField control={control} name="user" label="User" placeholder="root" technical />
        <TextField control={control} name="password" label="Password" placeholder="password" kind="password" technical />
        <TextField control={control} name="database" label="Database" placeholder="postgres" technical />
        <SwitchField control={control} name="ssl" label="Use SSL?" />
        {ssl && <VerifyField control={control} />}
        {ssl && sslMode === 'verify-full' && (
          <FileField
            control={control}
            name="sslRootCert"
            label="CA file (optional)"
            placeholder="~/.postgresql/root.crt"
            dialogTitle="Choose the CA file"
          />
        )}
        {ssl && (
          <>
            <FileField
              control={control}
              name="sslCert"
              label="Client certificate (optional)"
              placeholder="~/.postgresql/postgresql.crt"
              dialogTitle="Choose the client certificate"
            />
            <FileField
              control={control}
              name="sslKey"
              label="Client key (optional)"
              placeholder="~/.postgresql/postgresql.key"
              dialogTitle="Choose the client certificate's key"
            />
            <TextField
              control={control}
              name="sslKeyPassword"
              label="Key passphrase (optional)"
              placeholder="none"
              kind="password"
              technical
            />
          </>
        )}
        <TextField control={control} name="service" label="Service (optional)" placeholder="none" technical />
        <p className="connection-editor__hint">
          A service of ~/.pg_service.conf: PostgreSQL reads from it what this form leaves open.
        </p>
        <SshTunnelFields control={control} enabled={sshEnabled} auth={sshAuth} />
        <SwitchField control={control} name="allowChanges" label="Allow changes to data" />
        <p className="connection-editor__hint">
          Off, queries run read-only: the server refuses INSERT, UPDATE, DELETE and changes to tables.
        </p>
        {allowChanges && (
          <>
            <SwitchField control={control} name="confirmChanges" label="Ask before running changes" />
            <p className="connection-editor__hint">
              On, Execute names what SQL that changes data or schema will change, and waits for your yes.
            </p>
          </>
        )}
        <ConnectionTestResult state={connectionTest.state} />
        <div className="connection-editor__actions">
          <Button
            type="button"
            disabled={connectionTest.state.kind === 'testing'}
            onClick={() => void form.handleSubmit(connectionTest.run)()}
          >
            Test connection
          </Button>
          <Button variant="primary" type="submit" className="connection-editor__save">
            Save
          </Button>
        </div>
      </form>
    </Form>
  );
}
