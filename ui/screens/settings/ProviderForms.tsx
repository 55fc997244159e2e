// The two model-provider settings: OpenAI's API key and the LM Studio
// server's address. Each saves one setting and hands over to the sheet.
import './ProviderForms.css';

import type { Control } from 'react-hook-form';
import { z } from 'zod';

import { buildSettings } from '../../core/common/buildSettings';
import { errorMessage, logError } from '../../core/common/log';
import { providerById, type ContextSettingKey, type ProviderId, type ProviderSettings } from '../../core/providers';
import { testProvider, type ProviderTestOutcome } from '../../core/generation/providerTest';
import { configManager, saveSetting } from '../../core/settings/configManager';
import { shell } from '../../core/bridge/shell';
import { Button } from '../../controls/Button';
import { useState } from 'react';
import { Form, FormControl, FormField, FormItem, FormLabel, FormMessage, useZodForm } from '../../controls/Form';
import { OPENAI_KEY_PREFIX } from './SettingsOverview';
import { Input, type InputKind } from '../../controls/TextBox';
import { compatibleUrlSchema, contextTokensSchema, lmStudioUrlSchema } from './providerValues';

// Where an LM Studio server listens unless told otherwise.
export const LM_STUDIO_DEFAULT_URL = 'http://localhost:1234';

export function recommendedModelsUrl(helpSiteUrl: string = buildSettings.helpSiteUrl): string {
  return `${helpSiteUrl}/help/recommended-models`;
}

export interface ProviderFormProps {
  onSubmit: () => void;
}

interface SingleFieldFormProps extends ProviderFormProps {
  name: 'openAiKey' | 'lmStudioUrl';
  contextSetting: ContextSettingKey;
  label: string;
  kind: InputKind;
  placeholder: string;
  children?: React.ReactNode;
}

const schemas = {
  openAiKey: z.object({ openAiKey: z.string().min(1), contextTokens: contextTokensSchema }),
  lmStudioUrl: z.object({ lmStudioUrl: lmStudioUrlSchema, contextTokens: contextTokensSchema }),
};

type StringFormControl = Control<Record<string, string>, unknown, Record<string, string>>;

function ContextTokensField({ control }: { control: StringFormControl }) {
  return (
    <FormField
      control={control}
      name="contextTokens"
      render={({ field }) => (
        <FormItem>
          <FormLabel>Context window (tokens)</FormLabel>
          <FormControl>
            <Input kind="number" technical {...field} />
          </FormControl>
          <FormMessage />
        </FormItem>
      )}
    />
  );
}

const UNSET: ProviderSettings = { openAiKey: null, lmStudioUrl: null, compatibleUrl: null, compatibleKey: null };

// "Test" beside Save: the provider as the form holds it now, saved or not.
// `typed` gives the form's values once they pass its checks, else null.
function ProviderTest({ provider, typed }: { provider: ProviderId; typed: () => Promise<Partial<ProviderSettings> | null> }) {
  const [outcome, setOutcome] = useState<ProviderTestOutcome | 'testing' | null>(null);
  const run = async () => {
    const values = await typed();
    if (values === null) return;
    const family = providerById(provider);
    const connection = family.connection({ ...UNSET, ...values });
    if (connection === null) return;
    setOutcome('testing');
    setOutcome(await testProvider(family, connection));
  };
  return (
    <>
      <Button type="button" disabled={outcome === 'testing'} onClick={() => void run()}>
        Test
      </Button>
      {outcome !== null && (
        <p
          className={`provider-test provider-test--${outcome === 'testing' ? 'busy' : outcome.ok ? 'ok' : 'failed'}`}
          role="status"
        >
          {outcome === 'testing' ? 'Testing…' : outcome.text}
        </p>
      )}
    </>
  );
}

// One setting, one box that takes the focus, and Save. The key is stored
// exactly as typed; an address without the spaces around it.
function SingleFieldForm({ name, contextSetting, label, kind, placeholder, onSubmit, children }: SingleFieldFormProps) {
  const form = useZodForm(schemas[name] as z.ZodType<Record<string, string>>, {
    [name]: configManager.get(name) ?? '',
    contextTokens: String(configManager.get(contextSetting)),
  });
  const save = form.handleSubmit((values) => {
    saveSetting(contextSetting, Number(values['contextTokens']));
    saveSetting(name, values[name] ?? '');
    onSubmit();
  });
  return (
    <Form {...form}>
      <form className="provider-form" onSubmit={save}>
        <FormField
          control={form.control}
          name={name}
          render={({ field }) => (
            <FormItem>
              <FormLabel>{label}</FormLabel>
              <FormControl>
                <Input kind={kind} technical autoFocus placeholder={placeholder} {...field} />
              </FormControl>
              <FormMessage />
            </FormItem>
          )}
        />
        <ContextTokensField control={form.control} />
        <div className="provider-form__buttons">
          <Button type="submit" variant="primary">
            Save
          </Button>
          <ProviderTest
            provider={name === 'openAiKey' ? 'oai' : 'lm_studio'}
            typed={async () => {
              if (!(await form.trigger(name))) return null;
              // As Save would store it (an address trimmed).
              const parsed = (name === 'lmStudioUrl' ? lmStudioUrlSchema : schemas.openAiKey.shape.openAiKey).safeParse(
                form.getValues(name),
              );
              return parsed.success ? { [name]: parsed.data } : null;
            }}
          />
        </div>
        {children}
      </form>
    </Form>
  );
}

export function OpenAiKeyForm({ onSubmit }: ProviderFormProps) {
  return (
    <SingleFieldForm
      name="openAiKey"
      contextSetting="openAiContextTokens"
      label="OpenAI API Key"
      kind="password"
      placeholder={OPENAI_KEY_PREFIX}
      onSubmit={onSubmit}
    />
  );
}

export function LmStudioUrlForm({ onSubmit }: ProviderFormProps) {
  const openRecommendedModels = () => {
    shell.opener
      .open(recommendedModelsUrl())
      .catch((error: unknown) => logError('The recommended models page could not be opened:', errorMessage(error)));
  };
  return (
    <SingleFieldForm
      name="lmStudioUrl"
      contextSetting="lmStudioContextTokens"
      label="LM Studio URL"
      kind="url"
      placeholder={LM_STUDIO_DEFAULT_URL}
      onSubmit={onSubmit}
    >
      <div className="provider-form__links">
        <Button type="button" variant="link" onClick={openRecommendedModels}>
          Recommended models
        </Button>
      </div>
    </SingleFieldForm>
  );
}

// Where Ollama's OpenAI-compatible API listens unless told otherwise.
export const COMPATIBLE_PLACEHOLDER_URL = 'http://localhost:11434/v1';

const compatibleSchema = z.object({
  compatibleUrl: compatibleUrlSchema,
  compatibleKey: z.string(),
  contextTokens: contextTokensSchema,
});

// Any server that offers OpenAI's chat-completion interface: its base URL as
// the server documents it, and a key when it wants one.
export function CompatibleServerForm({ onSubmit }: ProviderFormProps) {
  const form = useZodForm(compatibleSchema, {
    compatibleUrl: configManager.get('compatibleUrl') ?? '',
    compatibleKey: configManager.get('compatibleKey') ?? '',
    contextTokens: String(configManager.get('compatibleContextTokens')),
  });
  const save = form.handleSubmit((values) => {
    saveSetting('compatibleContextTokens', Number(values.contextTokens));
    saveSetting('compatibleUrl', values.compatibleUrl);
    saveSetting('compatibleKey', values.compatibleKey === '' ? null : values.compatibleKey);
    onSubmit();
  });
  return (
    <Form {...form}>
      <form className="provider-form" onSubmit={save}>
        <FormField
          control={form.control}
          name="compatibleUrl"
          render={({ field }) => (
            <FormItem>
              <FormLabel>Base URL</FormLabel>
              <FormControl>
                <Input kind="url" technical autoFocus placeholder={COMPATIBLE_PLACEHOLDER_URL} {...field} />
              </FormControl>
              <FormMessage />
            </FormItem>
          )}
        />
        <FormField
          control={form.control}
          name="compatibleKey"
          render={({ field }) => (
            <FormItem>
              <FormLabel>API Key (optional)</FormLabel>
              <FormControl>
                <Input kind="password" technical {...field} />
              </FormControl>
              <FormMessage />
            </FormItem>
          )}
        />
        <ContextTokensField control={form.control as unknown as StringFormControl} />
        <div className="provider-form__buttons">
          <Button type="submit" variant="primary">
            Save
          </Button>
          <ProviderTest
            provider="compatible"
            typed={async () => {
              if (!(await form.trigger(['compatibleUrl', 'compatibleKey']))) return null;
              // As Save would store them (an address trimmed).
              const url = compatibleUrlSchema.safeParse(form.getValues('compatibleUrl'));
              const key = form.getValues('compatibleKey');
              return url.success ? { compatibleUrl: url.data, compatibleKey: key === '' ? null : key } : null;
            }}
          />
        </div>
      </form>
    </Form>
  );
}
