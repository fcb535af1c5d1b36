// SLIP framing of bootloader packets on the serial port.
#pragma once

#include <cstdint>

uint32_t serialport_send_slip(const uint8_t* data, uint32_t length);
uint32_t serialport_receive_slip(uint8_t* buffer, uint32_t length);
int serialport_send_C0();
int serialport_receive_C0();
