#ifndef NODEAGENT_TESTS_FAKE_NVRAM_H
#define NODEAGENT_TESTS_FAKE_NVRAM_H
void fake_nvram_clear();
#endif
