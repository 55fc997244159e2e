#pragma once

// The oai command: posts REQUEST_BODY to the API's "/chat/completions" and
// relays the answer's body to standard output line by line as it arrives.
void oai();
