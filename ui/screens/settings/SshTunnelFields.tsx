// "Connect through SSH" in the connection editor: the bastion, its login and
// the secret the login needs. The host opens the tunnel; the host and port
// above are then the database's as the bastion sees them.
import type { Control } from 'react-hook-form';

import { shell } from '../../core/bridge/shell';
import type { SshAuth } from '../../core/settings/document';
import { Button } from '../../controls/Button';
import { FormControl, FormField, FormItem, FormLabel, FormMessage } from '../../controls/Form';
import { Select } from '../../controls/Select';
import { Switch } from '../../controls/Switch';
import { Input } from '../../controls/TextBox';
import type { ConnectionFormValues, ConnectionValues } from './connectionValues';

type FormControlOf = Control<ConnectionFormValues, unknown, ConnectionValues>;

const LOGINS: { value: SshAuth; text: string }[] = [
  { value: 'key', text: 'Key file' },
  { value: 'agent', text: 'SSH agent' },
  { value: 'password', text: 'Password' },
];

function SshText({
  control,
  name,
  label,
  placeholder,
  password = false,
  className,
}: {
  control: FormControlOf;
  name: 'ssh.host' | 'ssh.port' | 'ssh.user' | 'ssh.secret';
  label: string;
  placeholder: string;
  password?: boolean;
  className?: string;
}) {
  return (
    <FormField
      control={control}
      name={name}
      render={({ field }) => (
        <FormItem className={className}>
          <FormLabel>{label}</FormLabel>
          <FormControl>
            <Input kind={password ? 'password' : 'text'} technical placeholder={placeholder} {...field} value={String(field.value)} />
          </FormControl>
          <FormMessage />
        </FormItem>
      )}
    />
  );
}

// The private key is picked in the system's file dialog; ssh reads it, the page keeps its path.
function KeyFileField({ control }: { control: FormControlOf }) {
  return (
    <FormField
      control={control}
      name="ssh.keyFile"
      render={({ field }) => (
        <FormItem className="connection-editor__ca">
          <FormLabel>Key file</FormLabel>
          <div className="connection-editor__ca-row">
            <FormControl>
              <Input technical placeholder="~/.ssh/id_ed25519" {...field} />
            </FormControl>
            <Button
              type="button"
              onClick={() => {
                void shell.dialog
                  .open({ title: 'Choose the SSH key file' })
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

export function SshTunnelFields({ control, enabled, auth }: { control: FormControlOf; enabled: boolean; auth: SshAuth }) {
  return (
    <>
      <FormField
        control={control}
        name="ssh.enabled"
        render={({ field }) => (
          <FormItem className="connection-editor__switch">
            <FormLabel>Connect through SSH</FormLabel>
            <FormControl>
              <Switch ref={field.ref} checked={field.value} onCheckedChange={field.onChange} onBlur={field.onBlur} />
            </FormControl>
          </FormItem>
        )}
      />
      {enabled && (
        <>
          <p className="connection-editor__hint">
            The database's host and port above are as the SSH server sees them (often localhost).
          </p>
          <div className="connection-editor__row">
            <SshText control={control} name="ssh.host" label="SSH server" placeholder="bastion.example.com" className="connection-editor__host" />
            <SshText control={control} name="ssh.port" label="SSH port" placeholder="22" className="connection-editor__port" />
          </div>
          <SshText control={control} name="ssh.user" label="SSH user" placeholder="ubuntu" />
          <FormField
            control={control}
            name="ssh.auth"
            render={({ field }) => (
              <FormItem>
                <FormLabel>SSH login</FormLabel>
                <FormControl>
                  <Select value={field.value} placeholder="Key file" items={LOGINS} onValueChange={field.onChange} aria-label="SSH login" />
                </FormControl>
              </FormItem>
            )}
          />
          {auth === 'key' && <KeyFileField control={control} />}
          {auth === 'key' && (
            <SshText control={control} name="ssh.secret" label="Key passphrase (if it has one)" placeholder="passphrase" password />
          )}
          {auth === 'password' && <SshText control={control} name="ssh.secret" label="SSH password" placeholder="password" password />}
        </>
      )}
    </>
  );
}
