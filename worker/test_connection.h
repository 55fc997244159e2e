#pragma once

// CMD_TO_RUN=testConnection: opens a connection as a query run would, asks the
// server who and what it is, and prints one JSON document on standard output.
//
// Input: DB_URL, CONNECT_TIMEOUT, DB_READ_ONLY (as execQuery). The questions
// are asked inside the transaction a query run would open (`BEGIN READ ONLY`
// with DB_READ_ONLY, else `BEGIN`), which is rolled back, so "readOnly" is
// what a run on this connection gets: read-only by the app, or by the server
// (a standby, default_transaction_read_only).
//
// The document, on one line:
//   {"connected":true,
//    "serverVersion":"16.4 (Debian 16.4-1)",   the server's server_version
//    "user":"alice","database":"sales",      current_user and current_database()
//    "readOnly":true,                          transaction_read_only in that transaction
//    "inRecovery":false,                       pg_is_in_recovery(): a standby
//    "tls":true,                               whether the connection is encrypted
//    "connectMs":12,"totalMs":15,              whole milliseconds: opening, and opening plus the questions
//    "error":null}
// On failure "connected" says whether the connection was opened, the fields
// the server did not answer are null, and "error" holds libpq's or the
// server's words (a timeout in the worker's own).
void testConnection();
