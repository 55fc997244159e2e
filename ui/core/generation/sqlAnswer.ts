// The SQL in a model's answer. Models are told to answer with the query alone,
// yet some wrap it in a Markdown fence ("```sql", "```postgresql", "```", with
// CRLF line ends) or put a sentence around it. The answer streams in, so the
// same reading serves a part of it: an opening fence that has not ended its
// line yet gives nothing, and an unclosed block gives what it holds so far.

interface Block {
  tag: string;
  content: string;
}

// What may follow an opening fence on its line: a language tag and spaces.
const TAG_LINE = /^[ \t]*([\w+#.-]*)[ \t]*(\n|$)/;

function looksLikeSql(tag: string): boolean {
  return tag === '' || /sql|postgres/i.test(tag);
}

// The fenced blocks of a text with "\n" line ends, in order.
function fencedBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  // Three or more backticks or tildes.
  const openings = /`{3,}|~{3,}/g;
  for (let opening = openings.exec(text); opening !== null; opening = openings.exec(text)) {
    const fence = opening[0];
    const afterFence = opening.index + fence.length;
    const tagLine = TAG_LINE.exec(text.slice(afterFence));
    let tag = '';
    let start = afterFence;
    if (tagLine !== null) {
      // A tag with no line end after it yet: the tag may still be growing.
      if (tagLine[2] === '') return [...blocks, { tag: tagLine[1] ?? '', content: '' }];
      tag = tagLine[1] ?? '';
      start = afterFence + tagLine[0].length;
    }
    // The closing fence: the same character, at least as many times.
    const mark = fence[0] === '`' ? '`' : '~';
    const closing = new RegExp(`${mark}{${fence.length},}`, 'g');
    closing.lastIndex = start;
    const end = closing.exec(text);
    if (end === null) {
      // Unclosed: everything so far, less the start of a closing fence at the very end.
      blocks.push({ tag, content: text.slice(start).replace(new RegExp(`${mark}+$`), '') });
      return blocks;
    }
    blocks.push({ tag, content: text.slice(start, end.index) });
    openings.lastIndex = end.index + end[0].length;
  }
  return blocks;
}

// The SQL of an answer: the first fenced block tagged as SQL (or untagged),
// else the first fenced block, else the whole text with white space at its ends
// dropped. A block is given as it stands between its fences, so a query ends
// with the line feed that stood before the closing fence. A text that is only
// the start of a fence ("`", "``") gives nothing.
export function sqlOfAnswer(answer: string): string {
  const text = answer.replace(/\r\n?/g, '\n');
  const blocks = fencedBlocks(text);
  const chosen = blocks.find((block) => looksLikeSql(block.tag)) ?? blocks[0];
  if (chosen !== undefined) return chosen.content;
  const trimmed = answer.trim();
  return /^[`~]{1,2}$/.test(trimmed) ? '' : trimmed;
}
