/* The chip's ROM functions that the flasher calls, at their addresses in the ROM. Integer
 * division comes from the ROM too: the cross toolchain's libgcc has none for this CPU. */
PROVIDE(SelectSpiFunction = 0x40003F58);
PROVIDE(spi_flash_attach = 0x40004644);
PROVIDE(SPIRead = 0x40004B1C);
PROVIDE(SPIWrite = 0x40004A4C);
PROVIDE(SPIEraseSector = 0x40004A00);
PROVIDE(SPIEraseBlock = 0x400049B4);
PROVIDE(SPIUnlock = 0x40004878);
PROVIDE(SPIParamCfg = 0x40004C2C);
PROVIDE(Wait_SPI_Idle = 0x4000448C);
PROVIDE(ets_delay_us = 0x40002ECC);
PROVIDE(uart_div_modify = 0x400039D8);
PROVIDE(ets_wdt_disable = 0x400030F0);
PROVIDE(__udivsi3 = 0x4000E21C);
PROVIDE(__umodsi3 = 0x4000E268);
