// The program entry and the option sequencer: the arguments are a script of commands that run
// from left to right, each taking the values that follow it.
#pragma once

// The whole run: returns the exit status, 0 or 2.
int driver_run(int argc, char** argv);

// Handler results: > 0 arguments consumed, 0 invalid argument or missing value, -1 failed.
int dispatch_argument(int remaining, char** arg);
int handle_image_option(int remaining, char** arg);
int handle_comm_option(int remaining, char** arg);
int handle_elf_option(int remaining, char** arg);

extern const char usage_text[];
