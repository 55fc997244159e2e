#!/usr/bin/env bash
# Until the desktop application is built, `make run` runs the worker once:
# with DB_URL (and DB_QUERY) set it runs that query, otherwise it explains how.
set -euo pipefail
sidecar=$1
if [ -n "${DB_URL:-}" ]; then
  CMD_TO_RUN=execQuery DB_QUERY="${DB_QUERY:-select now() as now}" exec "$sidecar"
fi
cat <<TEXT
Built the worker: $sidecar

It takes its whole input from the environment. Run a query:
  CMD_TO_RUN=execQuery DB_URL='host=localhost port=5432 user=me password=secret dbname=shop sslmode=disable' \\
    DB_QUERY='select * from orders limit 5' $sidecar

Stream a chat completion (OpenAI, or an LM Studio server such as http://localhost:1234):
  CMD_TO_RUN=oai ENDPOINT=https://api.openai.com API_KEY=sk-... \\
    REQUEST_BODY='{"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]}' $sidecar

Or let make run a query for you:
  make run DB_URL='host=localhost user=me dbname=shop sslmode=disable' DB_QUERY='select 1'
TEXT
