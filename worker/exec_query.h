#pragma once

// The execQuery command: runs DB_QUERY on the database that DB_URL names and
// writes one result document line ({"columns":…,"rows":…,"error":…}).
void execQuery();
