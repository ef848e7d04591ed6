#!/usr/bin/perl
# Writes the small MaxMind DB that the GeoIP tests read: country and
# autonomous-system records side by side in one IPv6 tree with the IPv4 space
# aliased, as the engine's shipped database is laid out.
#
#   make_test_geoip.pl OUT.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: $0 OUT.mmdb\n";

my %types = (
    country                  => 'map',
    iso_code                 => 'utf8_string',
    names                    => 'map',
    en                       => 'utf8_string',
    autonomous_system_number => 'uint32',
    autonomous_system_organization => 'utf8_string',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => 'Zorvik-Test-Country-ASN',
    languages             => ['en'],
    description           => { en => 'test database for the access-control tests' },
    alias_ipv6_to_ipv4    => 1,
    # The test networks are documentation ranges, which the writer drops by default.
    remove_reserved_networks => 0,
    map_key_type_callback => sub { $types{ $_[0] } // die "no type for key $_[0]\n" },
);

my @records = (
    # network              country  asn
    [ '1.0.1.0/24',        'CN',    4134 ],
    [ '1.0.2.0/24',        'CN',    undef ],
    [ '8.8.8.0/24',        'US',    15169 ],
    [ '9.9.9.0/24',        undef,   19281 ],
    [ '203.0.113.0/24',    'jP',    2497 ],
    [ '2001:db8:1::/48',   'CN',    4809 ],
    [ '2001:db8:2::/48',   'DE',    3320 ],
);
for my $r (@records) {
    my ($net, $cc, $asn) = @$r;
    my %data;
    $data{country} = { iso_code => $cc, names => { en => "land $cc" } } if defined $cc;
    $data{autonomous_system_number} = $asn if defined $asn;
    $data{autonomous_system_organization} = "AS$asn" if defined $asn;
    $tree->insert_network($net, \%data);
}
# A country without a code: the matcher must treat it as unknown.
$tree->insert_network('5.5.5.0/24', { country => { names => { en => 'nowhere' } } });

open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot close $out: $!\n";
