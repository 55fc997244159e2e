#pragma once

// The listModels command: asks the API's "/models" for the models a provider
// offers and relays the answer's body to standard output.
void listModels();
