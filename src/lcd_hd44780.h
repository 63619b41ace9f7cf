// 16x2 character LCD with an HD44780 controller on port D, 4-bit bus with busy-flag reads.
// Lines: RS PD0, DB4 PD1, RW PD2, DB5 PD3, E PD4, DB6 PD5, DB7 PD7.
#pragma once

extern "C" {

// Port D clock and pins, then the 4-bit, two-line start-up: display on, empty, cursor hidden
// at row 0 column 0. Call once before anything else.
void lcd_init(void);
// Clears the display; the cursor goes to row 0 column 0.
void lcd_cls(void);
// Writes a NUL-terminated text from the cursor on.
void lcd_str(unsigned char* text);
// Places the cursor at column x of row y, then writes the text.
void lcd_strxy(unsigned char* text, unsigned char x, unsigned char y);
// Places the cursor at address 64 * y + x, computed in 8 bits: (2, 2) is row 0 column 2.
void lcd_locate(unsigned char x, unsigned char y);
// Writes a in decimal from the cursor on, cut after nine characters.
void lcd_int(int a);
void lcd_intxy(int n, unsigned char x, unsigned char y);

// One byte to the data or the instruction register; returns once the controller reports
// ready, or once a display that does not answer has had its bounded wait.
void lcd_writedata(unsigned char dataToWrite);
void lcd_writecommand(unsigned char commandToWrite);
// One 4-bit transfer of the low four bits, latched on E's falling edge.
void lcd_writenibble(unsigned char nibbleToWrite);
// One 4-bit read (0 to 15) with the data lines as inputs.
unsigned char LCD_ReadNibble(void);
// The status byte: busy flag in bit 7, address counter in bits 6 to 0.
unsigned char LCD_ReadStatus(void);

}  // extern "C"
