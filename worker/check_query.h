#pragma once

// CMD_TO_RUN=checkQuery: checks a SQL text against the database without
// running any of it, and prints one JSON document on standard output.
//
// Input as execQuery: DB_URL, DB_QUERY (or standard input by INPUT_ON_STDIN),
// CONNECT_TIMEOUT. The text is split with PostgreSQL's parser; a syntax error
// ends the check there, without connecting. Each statement EXPLAIN takes
// (SELECT, VALUES, TABLE, INSERT, UPDATE, DELETE, MERGE, CREATE TABLE AS,
// SELECT INTO) is sent alone as `EXPLAIN (FORMAT JSON, VERBOSE) <statement>`
// on the extended protocol, which takes one statement only, inside
// `BEGIN READ ONLY` with a statement timeout of 5 s and a lock timeout of 3 s
// (SET LOCAL), and the transaction is rolled back: EXPLAIN without ANALYZE plans
// and never executes, and nothing set outlives the check. Once a statement
// that may change what later ones mean is met (DDL, SET, a temporary table,
// DO, CALL, ...), the later ones are not planned but marked as depending on it.
//
// The document:
//   {"statements":[{
//      "start":0,"end":20,            bytes of the statement in the UTF-8 text, without the semicolon
//      "kind":"DELETE",               as the server's command tag names it
//      "changes":true,                it changes data, schema or privileges (or runs code that may)
//      "checked":"planned",           "planned": the server planned it;
//                                     "refused": the server refused to plan it (see "error");
//                                     "parsed": EXPLAIN cannot take it, only the parser read it;
//                                     "depends": not planned, it depends on statement "dependsOn";
//                                     "unchecked": the server could not be asked or gave up (timeout)
//      "dependsOn":null,              1-based index of the statement it depends on
//      "rows":1204,"cost":35.5,       the plan's top node estimate (null unless planned)
//      "modifies":[{"operation":"Delete","relation":"public.orders","rows":1204}],
//      "seqScans":[{"relation":"public.big","rows":4e8}],   rows: the table's estimated size
//      "plan":{...},                  the plan's top node as EXPLAIN gives it (null unless planned)
//      "error":null | {"message":"ERROR: column \"email\" does not exist","code":"42703",
//                      "detail":null,"hint":null,"position":{"offset":8,"line":1,"column":8} | null}
//    }],
//    "error":null | {"message":…,"source":"parser"|"connection"|"server","position":… | null},
//    "connectFailed":false}
// Positions are PostgreSQL's: 1-based characters, lines and columns in the whole text.
void checkQuery();
