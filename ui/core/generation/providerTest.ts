// "Test" in a provider's form: lists the provider's models with the values as
// typed (saved or not), then asks its first model for a one-word answer, and
// says in words what worked and what did not.
import { errorMessage } from '../common/log';
import type { ProviderConnection, ProviderFamily } from '../providers';
import { firstChatModel } from '../providers/localServers';
import { completionClient, CutOffError, type CompletionClient } from '../worker/completionClient';
import { fetchModels } from './modelDirectory';

export interface ProviderTestOutcome {
  ok: boolean;
  text: string;
}

// Enough for a word, and cheap on any provider.
const TEST_OUTPUT_TOKENS = 16;
const count = new Intl.NumberFormat('en-US');

const listed = (models: readonly string[]) => `${count.format(models.length)} ${models.length === 1 ? 'model' : 'models'} listed`;

export async function testProvider(
  family: ProviderFamily,
  connection: ProviderConnection,
  client: CompletionClient = completionClient,
  now: () => number = () => performance.now(),
): Promise<ProviderTestOutcome> {
  let models: string[];
  try {
    ({ models } = await fetchModels(family, connection));
  } catch (error) {
    return { ok: false, text: `Listing the models failed: ${errorMessage(error)}` };
  }
  const model = firstChatModel(models);
  if (model === null) return { ok: false, text: `${family.who} answered, but offers no model to chat with.` };
  const started = now();
  const answered = () => `${model} answered in ${((now() - started) / 1000).toFixed(1)} s`;
  try {
    const answer = await client.complete({
      messages: [{ role: 'user', content: 'Reply with the single word OK.' }],
      model,
      family,
      connection,
      outputLimit: TEST_OUTPUT_TOKENS,
      onChunk: () => {},
    });
    const words = answer.trim().slice(0, 40);
    return { ok: true, text: `${listed(models)}; ${answered()}${words === '' ? '' : `: “${words}”`}.` };
  } catch (error) {
    // A model that thinks before it answers can spend the few tokens on thinking: it did answer.
    if (error instanceof CutOffError) return { ok: true, text: `${listed(models)}; ${answered()}.` };
    return { ok: false, text: `${listed(models)}, but ${model} did not answer: ${errorMessage(error)}` };
  }
}
