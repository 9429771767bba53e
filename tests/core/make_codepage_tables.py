#!/usr/bin/env python3
"""Writes codepage_tables.h: the expected UTF-16 unit of every byte 0x80-0xFF of the code pages
that the text layer must decode alike on Windows and Linux, taken from Python's codecs.

Python leaves some bytes undefined where Windows decodes them anyway:
  - undefined bytes 0x80-0x9F become the C1 control of the same value on Windows;
  - other undefined bytes are marked kNotCompared (Windows gives private-use code points there;
    the text tests check those separately).
Where Windows' table differs from Python's for a defined byte, the Windows value is written and
listed in WINDOWS_DIFFERS so that the header says so.
Run from this folder:  ./make_codepage_tables.py > codepage_tables.h
"""
import codecs

CODE_PAGES = [
    (437, 'cp437'), (850, 'cp850'), (1252, 'cp1252'), (1255, 'cp1255'),
    (1256, 'cp1256'), (10000, 'mac_roman'), (28591, 'latin_1'),
]
# Windows keeps the older Apple choice OHM SIGN for Mac Roman 0xBD; Python follows Apple's
# current table (GREEK CAPITAL LETTER OMEGA).
WINDOWS_DIFFERS = {(10000, 0xBD): 0x2126}
NOT_COMPARED = 0xFFFF


def expected(code_page, codec, byte):
    if (code_page, byte) in WINDOWS_DIFFERS:
        return WINDOWS_DIFFERS[(code_page, byte)]
    try:
        text = bytes([byte]).decode(codec)
    except UnicodeDecodeError:
        return byte if byte <= 0x9F else NOT_COMPARED
    assert len(text) == 1 and ord(text) <= 0xFFFF
    return ord(text)


def main():
    print('#pragma once')
    print('// Expected decoding of the bytes 0x80-0xFF per code page, written by make_codepage_tables.py')
    print('// from Python\'s codecs (see there for the bytes where Windows differs). Do not edit by hand.')
    print('#include <cstdint>')
    print()
    print('namespace velmora::core::test {')
    print()
    print('inline constexpr std::uint16_t kNotCompared = 0x%04X;' % NOT_COMPARED)
    print()
    print('struct CodePageTable {')
    print('    std::uint32_t codePage;')
    print('    const char* name;')
    print('    std::uint16_t high[128];  // bytes 0x80-0xFF')
    print('};')
    print()
    print('inline constexpr CodePageTable kCodePageTables[] = {')
    for code_page, codec in CODE_PAGES:
        codecs.lookup(codec)
        units = [expected(code_page, codec, b) for b in range(0x80, 0x100)]
        print('    {%d, "%s", {' % (code_page, codec))
        for row in range(0, 128, 8):
            print('        ' + ' '.join('0x%04X,' % u for u in units[row:row + 8]))
        print('    }},')
    print('};')
    print()
    print('}  // namespace velmora::core::test')


if __name__ == '__main__':
    main()
